#include "core/folder_at.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace velmora::folder_at {

namespace {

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

}  // namespace

int open(const std::filesystem::path& path, bool make, const Judge& judge) {
    Held at;
    at.fd = open_in(AT_FDCWD, path.is_absolute() ? "/" : ".");
    if (at.fd < 0) return -errno;
    for (const auto& part : path.relative_path()) {
        const std::string name = part.string();
        if (name.empty() || name == ".") continue;
        int next = open_in(at.fd, name.c_str());
        if (next < 0 && errno == ENOENT && make && name != "..") {
            if (judge) judge(at.fd, name);
            if (::mkdirat(at.fd, name.c_str(), 0777) != 0 && errno != EEXIST) return -errno;
            next = open_in(at.fd, name.c_str());
        }
        if (next < 0) return -errno;
        ::close(at.release());
        at.fd = next;
    }
    return at.release();
}

}  // namespace velmora::folder_at
