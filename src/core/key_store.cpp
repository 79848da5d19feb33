/*
 * Keeps one secret text, either in a file or in memory behind a mutex. Both file writes go through
 * `write_temp`, which puts the complete, synced secret under a temporary name in the same
 * directory; `create` then links it to the final name and `replace` renames it over the old one.
 * Reading returns the trimmed text, or nothing only when the file does not exist; other failures
 * throw.
 */
#include "core/key_store.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/data_dir.hpp"
#include "core/error.hpp"

namespace velmora {
namespace {

// A key file is 44 characters; anything much larger is not a key file.
constexpr std::size_t kMaxKeyFile = 4096;

// Takes the error number as an argument because clean-up calls made after a failure may change
// errno.
Error sys_error(std::string_view what, const std::filesystem::path& path, int err) {
    return Error(fmt::format("{} {}: {}", what, path.string(), std::strerror(err)));
}

// Owns a descriptor until scope exit; a negative one means none, so a failed open can be wrapped
// and tested afterwards.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now so that a failing close is reported.
    int close() {
        const int rc = ::close(fd_);
        // Cleared even when close fails, so the destructor cannot close a number that may since
        // have been reused.
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

void sync_dir(const std::filesystem::path& dir) {
    // Best effort: the rename is done; the sync only makes it survive power loss.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

std::string_view trim_ascii(std::string_view s) {
    const auto ws = " \t\r\n";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    // For " ab\n", b is 1 and the last kept index is 2, giving length 2.
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

FileKeyStore::FileKeyStore(std::filesystem::path dir) : dir_(std::move(dir)), file_(dir_ / kFileName) {}

std::string FileKeyStore::location() const { return file_.string(); }

std::optional<std::string> FileKeyStore::read() {
    Fd fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        // Only a missing file means "no key yet"; an unreadable one throws, so it is not mistaken
        // for an absent key.
        if (errno == ENOENT) return std::nullopt;
        throw sys_error("cannot open", file_, errno);
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) throw sys_error("cannot stat", file_, errno);
    if (!S_ISREG(st.st_mode)) throw Error(fmt::format("{} is not a regular file", file_.string()));

    std::string text;
    char buf[512];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw sys_error("cannot read", file_, errno);
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        // Checked after each chunk, so at most 4096 + 512 bytes are gathered; exactly 4096 still
        // passes.
        if (text.size() > kMaxKeyFile) throw Error(fmt::format("{} is too large to be a key file", file_.string()));
    }
    // A line end added by an editor is not part of the key.
    return std::string(trim_ascii(text));
}

std::filesystem::path FileKeyStore::write_temp(std::string_view secret) {
    data_dir::create_private(dir_);

    // mkstemp fills in the X characters in place, so the path is copied from the buffer only
    // afterwards.
    std::string tmpl = (dir_ / ".master.key.XXXXXX").string();
    Fd fd(::mkstemp(tmpl.data()));
    if (fd.get() < 0) throw sys_error("cannot create temporary file in", dir_, errno);
    const std::filesystem::path tmp = tmpl;
    auto fail = [&](std::string_view what) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return sys_error(what, tmp, err);
    };
    if (::fchmod(fd.get(), 0600) != 0) throw fail("cannot set mode of");
    // A write may be partial: if 20 of 44 bytes go out, the next round sends the remaining 24.
    for (std::size_t done = 0; done < secret.size();) {
        const ssize_t n = ::write(fd.get(), secret.data() + done, secret.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw fail("cannot write");
        }
        done += static_cast<std::size_t>(n);
    }
    // Synced before the caller gives it the final name, so that name does not reach disk ahead of
    // the contents.
    if (::fsync(fd.get()) != 0) throw fail("cannot sync");
    if (fd.close() != 0) throw fail("cannot close");
    return tmp;
}

bool FileKeyStore::create(std::string_view secret) {
    const auto tmp = write_temp(secret);
    // link() never replaces an existing file: a key that appeared meanwhile wins.
    const int rc = ::link(tmp.c_str(), file_.c_str());
    const int err = errno;
    ::unlink(tmp.c_str());
    if (rc == 0) {
        sync_dir(dir_);
        return true;
    }
    if (err == EEXIST) return false;
    throw sys_error("cannot create", file_, err);
}

void FileKeyStore::replace(std::string_view secret) {
    const auto tmp = write_temp(secret);
    // Within one directory rename swaps atomically: a reader opens either the old key or the new
    // one.
    if (::rename(tmp.c_str(), file_.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        throw sys_error("cannot replace", file_, err);
    }
    sync_dir(dir_);
}

std::optional<std::string> MemoryKeyStore::read() {
    std::lock_guard lock(mutex_);
    return secret_;
}

bool MemoryKeyStore::create(std::string_view secret) {
    std::lock_guard lock(mutex_);
    // Tests presence, not content, so a stored empty string also blocks creation; the lock makes
    // test and store one step.
    if (secret_) return false;
    secret_ = std::string(secret);
    return true;
}

void MemoryKeyStore::replace(std::string_view secret) {
    std::lock_guard lock(mutex_);
    secret_ = std::string(secret);
}

}  // namespace velmora
