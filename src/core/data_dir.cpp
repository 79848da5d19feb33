#include "core/data_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "core/error.hpp"
#include "core/utf8_util.hpp"

namespace velmora::data_dir {
namespace {

const char* non_empty_env(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

}  // namespace

std::filesystem::path resolve() {
    // A relative choice would move with the working folder.
    if (const char* dir = non_empty_env("VELMORA_DATA_DIR")) return std::filesystem::absolute(dir);
    // The base directory specification says to ignore a relative XDG_DATA_HOME.
    if (const char* xdg = non_empty_env("XDG_DATA_HOME"); xdg && xdg[0] == '/') {
        return std::filesystem::path(xdg) / "velmora";
    }
    if (const char* home = non_empty_env("HOME")) {
        return std::filesystem::absolute(std::filesystem::path(home) / ".local" / "share" / "velmora");
    }
    throw Error("cannot determine the data directory: neither VELMORA_DATA_DIR, XDG_DATA_HOME nor HOME is set");
}

std::filesystem::path from_env() {
    const char* data = non_empty_env("VELMORA_DATA_DIR");
    // An empty value would place the stores in the working folder.
    if (!data || !utf8_util::is_valid(data)) throw Error("VELMORA_DATA_DIR not set");
    return data;
}

void create_private(const std::filesystem::path& dir) {
    auto fail = [&](const char* what, int err) {
        return Error(std::string(what) + " " + dir.string() + ": " + std::strerror(err));
    };
    if (auto parent = dir.parent_path(); !parent.empty() && parent != dir) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) throw Error("cannot create directory " + parent.string() + ": " + ec.message());
    }
    // mkdir's mode is cut by the umask, which only ever removes bits.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw fail("cannot create directory", errno);
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0) throw fail("cannot stat", errno);
    if (!S_ISDIR(st.st_mode)) throw Error(dir.string() + " is not a directory");
    if ((st.st_mode & 07777) != 0700 && st.st_uid == ::geteuid() && ::chmod(dir.c_str(), 0700) != 0) {
        throw fail("cannot set mode of", errno);
    }
}

}  // namespace velmora::data_dir
