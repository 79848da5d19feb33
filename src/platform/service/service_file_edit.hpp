// The web interface's editor of local text files: a whole file of at most
// 2 MiB of UTF-8 read into memory, and the edited text written back by
// replacing the file in one step, its permission bits kept.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/base_app.hpp"
#include "base/keyed_lock.hpp"
#include "core/api/file_records.hpp"

namespace velmora {

class FileEditService : public BaseApp {
public:
    template <class T>
    using Task = boost::asio::awaitable<T>;

    static constexpr std::size_t kReadLimit = 2 * 1024 * 1024;

    std::string_view name() const override { return "FileEditService"; }

    // The text as a path, untrimmed; it must be absolute.
    static std::filesystem::path resolve_path(std::string_view text);
    // The metadata of a regular file, links followed.
    static Task<struct stat> resolve_file_meta(std::filesystem::path path);
    Task<RespFileEditRead> read(std::string path) const;
    Task<void> write(ReqFileEditWrite req) const;
    // Through a temporary file beside the target, renamed over it.
    static Task<void> write_atomic(std::filesystem::path path, std::string content, mode_t mode);

private:
    // Two writes of one path share the temporary name: they take turns.
    KeyedLocks writes_;
};

}  // namespace velmora
