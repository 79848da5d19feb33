/*
 * Reads whole files, and replaces them by filling a temporary file and renaming it over the
 * target, so whoever opens the name finds the old content or the new, not a part. The replacing
 * writes all end in replace_through_at, which returns the failed step and errno as a value;
 * write_file_replace turns that into an Error.
 */
#include "core/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/utf8_util.hpp"

namespace velmora {

// The names here are formatted, not joined as "." + a string: in that
// operator's insert at the front gcc 12 at -O3 sees sizes no string can have and
// warns, though the literal and the new string never overlap.
std::filesystem::path temp_beside(const std::filesystem::path& file) {
    return file.parent_path() /
           fmt::format(".{}.{}.velmix-tmp", utf8_util::to_lossy(file.filename().string()), ::getpid());
}

std::optional<ReplaceFailure> replace_through(const std::filesystem::path& file, const std::filesystem::path& tmp,
                                              std::string_view bytes, mode_t create_mode, std::optional<mode_t> mode) {
    return replace_through_at(AT_FDCWD, file.c_str(), tmp.c_str(), bytes, create_mode, mode);
}

std::optional<ReplaceFailure> replace_through_at(int dir, const char* file, const char* tmp, std::string_view bytes,
                                                 mode_t create_mode, std::optional<mode_t> mode) {
    using Step = ReplaceFailure::Step;
    struct stat st {};
    // A leftover of this name would make the exclusive create fail with EEXIST. A link is removed
    // itself, not its target; a folder stays, and the create then reports the failure.
    if (::fstatat(dir, tmp, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) ::unlinkat(dir, tmp, 0);
    const int fd = ::openat(dir, tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, create_mode);
    if (fd < 0) return ReplaceFailure{Step::Create, errno};
    // The errno arrives by value, read before close and unlinkat can change it. Pass open as false
    // once close was called, as the descriptor must not be closed twice.
    auto abandon = [&](Step step, int err, bool open) {
        if (open) ::close(fd);
        ::unlinkat(dir, tmp, 0);
        return ReplaceFailure{step, err};
    };
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return abandon(Step::Write, errno, true);
        }
        // A write may take only part: 4 of 10 bytes written leaves 6 for the next round.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    // The umask cuts create_mode, so 0666 under umask 022 becomes 0644; fchmod sets the mode
    // exactly.
    if (mode && ::fchmod(fd, *mode) != 0) return abandon(Step::Mode, errno, true);
    // Close can still report a delayed write error, so it is checked before the rename makes the
    // content visible.
    if (::close(fd) != 0) return abandon(Step::Write, errno, false);
    if (::renameat(dir, tmp, dir, file) != 0) return abandon(Step::Rename, errno, false);
    return std::nullopt;
}

void write_file_replace(const std::filesystem::path& file, std::string_view bytes) {
    static std::atomic<std::uint64_t> serial{0};
    auto tmp = file;
    // The process id separates processes and the counter separates calls within one.
    tmp.replace_filename(fmt::format(".{}.{}.{}.tmp", file.filename().string(), ::getpid(), serial.fetch_add(1)));
    if (auto failed = replace_through(file, tmp, bytes, 0666)) throw Error(std::strerror(failed->err));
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
            // Saved first, since close may overwrite errno.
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
