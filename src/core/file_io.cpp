#include "core/file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "core/error.hpp"

namespace velmora {

void write_file_replace(const std::filesystem::path& file, std::string_view bytes) {
    static std::atomic<std::uint64_t> serial{0};
    auto tmp = file;
    tmp.replace_filename("." + file.filename().string() + "." + std::to_string(::getpid()) + "." +
                         std::to_string(serial.fetch_add(1)) + ".tmp");
    auto fail = [&](int err) {
        ::unlink(tmp.c_str());
        return Error(std::strerror(err));
    };
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw Error(std::strerror(errno));
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            throw fail(err);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0) throw fail(errno);
    if (::rename(tmp.c_str(), file.c_str()) != 0) throw fail(errno);
}

std::string read_whole_file(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Error(std::strerror(errno));
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            throw Error(std::strerror(err));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace velmora
