#include "platform/service/service_file_edit.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "base/system/app_registry.hpp"
#include "core/error.hpp"
#include "core/file_io.hpp"
#include "core/json/format.hpp"
#include "core/utf8_util.hpp"

namespace velmora {

namespace fs = std::filesystem;

namespace {

std::string quoted(const fs::path& p) { return json::format::debug_quoted(p.string()); }

Error system_error(int err) { return Error(std::strerror(err)); }

// Closes the descriptor on every way out.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Writes all of `content`; false with errno set on failure.
bool write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        const ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void write_new_file(const fs::path& path, const std::string& content) {
    if (path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) throw Error("create dir " + quoted(path.parent_path()), Error(ec.message()));
    }
    Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
    if (f.fd < 0 || !write_all(f.fd, content)) throw Error("write " + quoted(path), system_error(errno));
}

void replace_file(const fs::path& path, const std::string& content, mode_t mode) {
    const auto parent = path.parent_path();
    if (parent.empty()) throw Error(fmt::format("path has no parent directory: {}", path.string()));
    if (!path.has_filename()) throw Error(fmt::format("path has no file name: {}", path.string()));
    const auto tmp = temp_beside(path);
    // Readable by the owner alone until it has the target's bits; a stale
    // temporary file of an interrupted write is replaced, a folder of that name is not.
    const auto failed = replace_through(path, tmp, content, 0600, mode);
    if (!failed) return;
    switch (failed->step) {
        case ReplaceFailure::Step::Mode: throw Error("set permissions " + quoted(tmp), system_error(failed->err));
        case ReplaceFailure::Step::Rename:
            throw Error(fmt::format("{} -> {}: {}", tmp.string(), path.string(), std::strerror(failed->err)));
        default: throw Error("write temp file " + quoted(tmp), system_error(failed->err));
    }
}

}  // namespace

fs::path FileEditService::resolve_path(std::string_view text) {
    if (utf8_util::trim(text).empty()) throw Error("file path is empty");
    if (text.front() != '/') throw Error(fmt::format("path must be absolute: {}", text));
    return fs::path(std::string(text));
}

FileEditService::Task<struct stat> FileEditService::resolve_file_meta(fs::path path) {
    struct stat st {};
    int err = 0;
    co_await runtime::blocking_void([&] { err = ::stat(path.c_str(), &st) == 0 ? 0 : errno; });
    if (err == ENOENT || err == ENOTDIR) throw Error(fmt::format("file not found: {}", path.string()));
    if (err != 0) throw Error(fmt::format("{}: {}", path.string(), std::strerror(err)));
    if (!S_ISREG(st.st_mode)) throw Error(fmt::format("not a file: {}", path.string()));
    co_return st;
}

FileEditService::Task<RespFileEditRead> FileEditService::read(std::string text) const {
    auto path = resolve_path(text);
    auto st = co_await resolve_file_meta(path);
    const auto too_large = [&] { return Error(fmt::format("file exceeds {} MB and cannot be opened: {}", 2, text)); };
    if (static_cast<std::uint64_t>(st.st_size) > kReadLimit) throw too_large();
    std::string content;
    int err = 0;
    co_await runtime::blocking_void([&] {
        Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
        if (f.fd < 0) {
            err = errno;
            return;
        }
        // One byte past the limit tells a file that grew since its size was read.
        content.resize(kReadLimit + 1);
        std::size_t got = 0;
        while (got < content.size()) {
            const ssize_t n = ::read(f.fd, content.data() + got, content.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                err = errno;
                return;
            }
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        content.resize(got);
    });
    if (err != 0) throw Error(fmt::format("{}: {}", text, std::strerror(err)));
    if (content.size() > kReadLimit) throw too_large();
    if (!utf8_util::is_valid(content)) {
        throw Error(fmt::format("file is not UTF-8 text and cannot be opened: {}", text));
    }
    RespFileEditRead out;
    out.name = utf8_util::to_lossy(path.filename().string());
    out.path = std::move(text);
    out.content = std::move(content);
    co_return out;
}

FileEditService::Task<void> FileEditService::write(ReqFileEditWrite req) const {
    auto path = resolve_path(req.path);
    auto guard = co_await writes_.lock(path.string());
    if (req.create) {
        struct stat st {};
        bool exists = false;
        co_await runtime::blocking_void([&] { exists = ::stat(path.c_str(), &st) == 0; });
        if (!exists) {
            co_await runtime::blocking_void([&] { write_new_file(path, req.content); });
            co_return;
        }
    }
    auto st = co_await resolve_file_meta(path);
    co_await write_atomic(std::move(path), std::move(req.content), st.st_mode & 07777);
}

FileEditService::Task<void> FileEditService::write_atomic(fs::path path, std::string content, mode_t mode) {
    co_await runtime::blocking_void([&] { replace_file(path, content, mode); });
}

VELMORA_COMPONENT(FileEditService, 122, [](AppRegistry&) { return std::make_shared<FileEditService>(); });

}  // namespace velmora
