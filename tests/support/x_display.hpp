// An X display number of its own for a fixture's X server. Checking for the
// server's socket and lock files alone races: fixtures of test programs run
// side by side picked the same number before either server had made them, and
// one test then talked to the other's desktop. The number is held by a lock
// file for the claim's life (released by the kernel if the program dies).
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace velmora::test {

class XDisplayClaim {
public:
    explicit XDisplayClaim(int first) {
        for (int n = first; n < first + 500; ++n) {
            auto lock = "/tmp/.velmora-x-display-" + std::to_string(n) + ".lock";
            int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
            if (fd < 0) continue;
            if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)) ||
                std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock")) {
                ::close(fd);
                continue;
            }
            fd_ = fd;
            number_ = n;
            return;
        }
    }
    ~XDisplayClaim() {
        if (fd_ >= 0) ::close(fd_);
    }
    XDisplayClaim(const XDisplayClaim&) = delete;
    XDisplayClaim& operator=(const XDisplayClaim&) = delete;

    // 0 when every number was taken.
    int number() const { return number_; }

private:
    int fd_ = -1;
    int number_ = 0;
};

}  // namespace velmora::test
