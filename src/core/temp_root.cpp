#include "core/temp_root.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>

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

std::pair<std::filesystem::path, std::shared_ptr<const HeldDir>> held_at_place() {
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

// A file by identity: its device, inode and, where the file system keeps
// it, its birth, so that an inode number used again is another file.
using Identity = std::tuple<dev_t, ino_t, std::int64_t, std::uint32_t>;

std::optional<Identity> identity_of(int dir, const char* name, int flags) {
    struct statx sx {};
    if (::statx(dir, name, flags | AT_STATX_SYNC_AS_STAT, STATX_TYPE | STATX_INO | STATX_BTIME, &sx) != 0) {
        return std::nullopt;
    }
    if (!S_ISREG(sx.stx_mode)) return std::nullopt;
    const bool born = sx.stx_mask & STATX_BTIME;
    return Identity{makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino, born ? sx.stx_btime.tv_sec : 0,
                    born ? sx.stx_btime.tv_nsec : 0};
}

struct Made {
    std::mutex mu;
    std::set<Identity> files;
};

Made& made_files() {
    static Made m;
    return m;
}

}  // namespace

bool lies_in(int fd, dev_t dev, ino_t ino) {
    struct stat cur {};
    if (::fstat(fd, &cur) != 0) return false;
    // A file is not its folder's: the walk starts at the folder of its kernel name.
    int at = -1;
    if (S_ISDIR(cur.st_mode)) {
        at = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    } else {
        std::string where(PATH_MAX, '\0');
        const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), where.data(), where.size());
        // A pipe's or a socket's name is no place.
        if (n <= 0 || static_cast<std::size_t>(n) >= where.size() || where[0] != '/') return false;
        where.resize(static_cast<std::size_t>(n));
        at = ::open(std::filesystem::path(where).parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    // Its folder is gone: nothing there is in reach by a name.
    bool known = at >= 0 && ::fstat(at, &cur) == 0;
    bool found = false;
    while (known && !found) {
        found = cur.st_dev == dev && cur.st_ino == ino;
        const int up = ::openat(at, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        struct stat above {};
        known = up >= 0 && ::fstat(up, &above) == 0;
        ::close(at);
        at = up;
        // The root is its own parent.
        if (known && above.st_dev == cur.st_dev && above.st_ino == cur.st_ino) break;
        cur = above;
    }
    if (at >= 0) ::close(at);
    return found;
}

void made(int fd) {
    std::shared_ptr<const HeldDir> root;
    try {
        root = held();
    } catch (const std::exception&) {
        return;  // no folder of the program's: nothing is made there
    }
    const auto id = identity_of(fd, "", AT_EMPTY_PATH);
    // Judged where its name is now: the folder it was made in.
    if (!id || !lies_in(fd, root->dev(), root->ino())) return;
    auto& m = made_files();
    std::lock_guard lock(m.mu);
    m.files.insert(*id);
}

bool holds(int dir, const char* name) {
    const auto id = identity_of(dir, name, *name ? AT_SYMLINK_NOFOLLOW : AT_EMPTY_PATH);
    if (!id) return false;
    auto& m = made_files();
    std::lock_guard lock(m.mu);
    return m.files.count(*id) != 0;
}

bool in_data_dir() {
    const char* env = std::getenv("VELMORA_DATA_DIR");
    return env && *env;
}

std::filesystem::path path() { return held_at_place().first; }

std::shared_ptr<const HeldDir> held() { return held_at_place().second; }

}  // namespace velmora::temp_root
