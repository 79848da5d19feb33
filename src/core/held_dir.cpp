/*
 * Holds a folder by descriptor and remembers its device, inode and kernel name from that moment.
 * Later questions read the name again from the descriptor's link under /proc, which follows
 * renames, and in_place also checks what the old path opens now.
 */
#include "core/held_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include <fmt/format.h>

#include "core/error.hpp"

namespace velmora {

namespace {

std::optional<std::filesystem::path> fd_name(int fd) {
    std::string where(PATH_MAX, '\0');
    const std::string link = fmt::format("/proc/self/fd/{}", fd);
    const ssize_t n = ::readlink(link.c_str(), where.data(), where.size());
    // readlink neither ends the text with a zero nor reports a cut, so a result that fills the
    // buffer counts as cut.
    if (n <= 0 || static_cast<std::size_t>(n) >= where.size() || where[0] != '/') return std::nullopt;
    where.resize(static_cast<std::size_t>(n));
    return std::filesystem::path(std::move(where));
}

}  // namespace

std::shared_ptr<const HeldDir> HeldDir::open(const std::filesystem::path& dir) {
    // O_PATH needs no read permission on the folder itself.
    const int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw Error(fmt::format("{}: {}", dir.string(), std::strerror(errno)));
    struct stat st {};
    auto name = ::fstat(fd, &st) == 0 ? fd_name(fd) : std::nullopt;
    if (!name) {
        const int e = errno;
        ::close(fd);
        throw Error(fmt::format("{}: {}", dir.string(), e ? std::strerror(e) : "its place cannot be told"));
    }
    return std::shared_ptr<const HeldDir>(new HeldDir(fd, st.st_dev, st.st_ino, std::move(*name)));
}

// Copying is deleted, so the descriptor has one owner and is closed once.
HeldDir::~HeldDir() { ::close(fd_); }

std::optional<std::filesystem::path> HeldDir::now() const {
    struct stat st {};
    // A removed folder keeps its descriptor, and a name with " (deleted)" after it.
    if (::fstat(fd_, &st) != 0 || st.st_nlink == 0) return std::nullopt;
    return fd_name(fd_);
}

bool HeldDir::in_place() const {
    const auto name = now();
    if (!name || *name != path_) return false;
    struct stat st {};
    // The name alone is not enough, as another folder may have taken it since now() looked; device
    // and inode settle it.
    return ::stat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
}

// Spelled with the process id, as "self" would mean the helper when a helper opens it.
std::filesystem::path HeldDir::through() const { return fmt::format("/proc/{}/fd/{}", ::getpid(), fd_); }

}  // namespace velmora
