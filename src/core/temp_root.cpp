#include "core/temp_root.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

#include "core/data_dir.hpp"
#include "core/error.hpp"
#include "core/held_dir.hpp"

namespace velmora::temp_root {

namespace {

struct Holding {
    std::mutex mu;
    std::shared_ptr<const HeldDir> dir;
};

Holding& holding() {
    static Holding h;
    return h;
}

std::filesystem::path place() {
    if (in_data_dir()) {
        try {
            return data_dir::from_env() / "temp";
        } catch (const std::exception& e) {
            throw Error(std::string("unsafe temp dir: ") + e.what());
        }
    }
    std::error_code ec;
    auto base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    return base / ("velmora-" + std::to_string(::geteuid()));
}

std::pair<std::filesystem::path, std::shared_ptr<const HeldDir>> made() {
    const auto root = place();
    if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) throw Error("unsafe temp dir: " + root.string());
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077)) {
        throw Error("unsafe temp dir: " + root.string());
    }
    auto& h = holding();
    std::lock_guard lock(h.mu);
    if (!h.dir || h.dir->dev() != st.st_dev || h.dir->ino() != st.st_ino || !h.dir->in_place()) {
        try {
            auto dir = HeldDir::open(root);
            // Swapped between the check and the open: not the folder judged.
            if (dir->dev() != st.st_dev || dir->ino() != st.st_ino) throw Error("changed");
            h.dir = std::move(dir);
        } catch (const std::exception&) {
            throw Error("unsafe temp dir: " + root.string());
        }
    }
    return {root, h.dir};
}

}  // namespace

bool in_data_dir() {
    const char* env = std::getenv("VELMORA_DATA_DIR");
    return env && *env;
}

std::filesystem::path path() { return made().first; }

std::shared_ptr<const HeldDir> held() { return made().second; }

}  // namespace velmora::temp_root
