/*
 * Opens folders by walking a path name by name, holding a descriptor of the folder reached so far
 * and optionally making missing ones. The walk takes the lookup as a parameter: open uses one that
 * follows links, open_below one that refuses them. Failures of the system come back as negative
 * errno.
 */
#include "core/folder_at.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace velmora::folder_at {

namespace {

// Closes its descriptor on leaving scope, also when a judge throws; release hands it over
// unclosed.
struct Held {
    int fd = -1;
    ~Held() {
        if (fd >= 0) ::close(fd);
    }
    int release() {
        const int out = fd;
        fd = -1;
        return out;
    }
};

int open_in(int at, const char* name) { return ::openat(at, name, O_PATH | O_DIRECTORY | O_CLOEXEC); }

int open_no_link(int at, const char* name, int flags, mode_t mode) {
    open_how how{};
    // A link as any name, the last one too, is ELOOP.
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    // The kernel rejects a mode given without a creating flag, so it is zeroed then.
    how.mode = (flags & O_CREAT) ? mode : 0;
    // Besides links, this refuses absolute names and any ".." that would leave the starting
    // folder.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(::syscall(SYS_openat2, at, name, &how, sizeof how));
}

int folder_no_link(int at, const char* name) { return open_no_link(at, name, O_PATH | O_DIRECTORY, 0); }

// Each name of `rel` from the folder `start` (taken over), through `step`.
int walk(int start, const std::filesystem::path& rel, bool make, const Judge& judge, int (*step)(int, const char*)) {
    Held at;
    at.fd = start;
    if (at.fd < 0) return -errno;
    for (const auto& part : rel) {
        const std::string name = part.string();
        if (name.empty() || name == ".") continue;
        int next = step(at.fd, name.c_str());
        if (next < 0 && errno == ENOENT && make && name != "..") {
            if (judge) judge(at.fd, name);
            // EEXIST is accepted because someone else may have made the name meanwhile; the second
            // lookup decides whether it is a folder that can be entered.
            if (::mkdirat(at.fd, name.c_str(), 0777) != 0 && errno != EEXIST) return -errno;
            next = step(at.fd, name.c_str());
        }
        if (next < 0) return -errno;
        ::close(at.release());
        at.fd = next;
    }
    return at.release();
}

}  // namespace

int open(const std::filesystem::path& path, bool make, const Judge& judge) {
    // The root is taken off and becomes the start: "/a/b" begins at "/" and walks "a", then "b".
    return walk(open_in(AT_FDCWD, path.is_absolute() ? "/" : "."), path.relative_path(), make, judge, open_in);
}

int open_below(const std::filesystem::path& base, const std::filesystem::path& path, bool make) {
    const auto rel = path.lexically_normal().lexically_relative(base.lexically_normal());
    // Compared as text before anything is opened: with base /x, the path /x/a/../../y becomes
    // "../y" and is refused. A path equal to base gives ".", which the walk skips, so base itself
    // is returned.
    if (rel.empty() || *rel.begin() == "..") return -EXDEV;
    return walk(open_in(AT_FDCWD, base.c_str()), rel, make, {}, folder_no_link);
}

int open_in_below(int dir, const std::string& name, int flags, mode_t mode) {
    const int fd = open_no_link(dir, name.c_str(), flags, mode);
    return fd < 0 ? -errno : fd;
}

}  // namespace velmora::folder_at
