// The one contract through which the file manager reaches a file system: a
// remote one over SFTP (or FTP), or the local disk. Clients are shared
// between tasks and called concurrently; every failure is an Error whose
// message is the operation's context over the side's own error.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/io/async_writer.hpp"
#include "base/io/progress_writer.hpp"
#include "base/sync.hpp"
#include "core/cancel_session.hpp"
#include "core/model/ws/req_payload.hpp"
#include "core/model/ws/resp_event_sftp.hpp"
#include "remote/ssh/client_session_factory.hpp"

namespace velmora {

// An asynchronous byte source; 0 bytes read means the end.
class AsyncReader {
public:
    virtual ~AsyncReader() = default;
    virtual boost::asio::awaitable<std::size_t> read(std::span<std::uint8_t> into) = 0;
};

struct PlannedDelete {
    std::string path;
    FileKind kind = FileKind::File;
};

using SftpEventCallback = std::shared_ptr<const std::function<boost::asio::awaitable<void>(RespEventSftp)>>;
using DeleteProgressCallback =
    std::shared_ptr<const std::function<boost::asio::awaitable<void>(RespSftpDeleteProgress)>>;

// A file written under a temporary name beside its target, put in the
// target's place once complete.
class StagedFile {
public:
    virtual ~StagedFile() = default;
    virtual AsyncWriter& writer() = 0;
    // The written file (its writer shut down) given `mode` when set and moved
    // onto the target.
    virtual boost::asio::awaitable<void> commit(std::optional<std::uint32_t> mode) = 0;
    // The temporary file removed; none, or the failure's text.
    virtual boost::asio::awaitable<std::optional<std::string>> discard() = 0;
};

class ClientTransfer {
public:
    virtual ~ClientTransfer() = default;

    virtual std::string get_id() const = 0;
    virtual boost::asio::awaitable<void> close() const = 0;
    virtual boost::asio::awaitable<std::string> home_dir() const = 0;
    virtual boost::asio::awaitable<bool> exists(std::string path) const = 0;
    virtual std::optional<std::string> parent_path(std::string_view path) const = 0;
    virtual boost::asio::awaitable<std::string> realpath(std::string path) const = 0;
    virtual boost::asio::awaitable<std::string> read_link(std::string path) const = 0;
    virtual boost::asio::awaitable<void> rename(std::string from, std::string to) const = 0;
    // Moves the file `from` onto `to`, replacing a file there: how a finished
    // transfer takes the place of its target.
    virtual boost::asio::awaitable<void> replace(std::string from, std::string to) const = 0;
    virtual boost::asio::awaitable<void> chmod(std::vector<std::string> paths, std::uint32_t mode) const = 0;
    virtual boost::asio::awaitable<std::vector<FileEntry>> list_dir(std::string path) const = 0;
    virtual boost::asio::awaitable<FileEntry> stat(std::string path, FileKind kind) const = 0;
    virtual boost::asio::awaitable<std::unique_ptr<AsyncReader>> open_read(std::string path,
                                                                           std::uint64_t offset = 0) const = 0;
    virtual boost::asio::awaitable<void> create(std::string path, FileKind kind,
                                                std::optional<std::string> link_target) const = 0;
    virtual boost::asio::awaitable<FileStatProperties> stat_properties(std::string path, FileKind kind) const = 0;
    // Remote clients connect here; the local client has nothing to open.
    virtual boost::asio::awaitable<void> open(std::shared_ptr<SshContext> context, SftpEventCallback events) const = 0;
    virtual boost::asio::awaitable<std::vector<FileEntry>> list_dir_for_transfer_plan(
        std::string path, std::optional<CancelNotify> cancel) const = 0;
    virtual boost::asio::awaitable<void> remove(std::vector<PlannedDelete> entries, std::optional<CancelNotify> cancel,
                                                DeleteProgressCallback progress) const = 0;
    virtual boost::asio::awaitable<std::unique_ptr<AsyncWriter>> open_write(std::string path,
                                                                            std::optional<std::uint64_t> resume,
                                                                            bool overwrite,
                                                                            std::optional<std::uint64_t> total,
                                                                            ProgressCallback progress) const = 0;
    // The temporary file of `target`, created exclusively under the first
    // free name of `transfer_rules::part_path`. By default through
    // `open_write`, `chmod`, `replace` and `remove` by name; the local client
    // does it all in the target's folder opened once.
    virtual boost::asio::awaitable<std::unique_ptr<StagedFile>> open_staged(std::string target,
                                                                            std::optional<std::uint64_t> size) const;
    // The file `path` removed over a connection of its own, opened as the
    // last open was, asking nobody, within `transfer_rules::kAnewLimit`, and
    // closed again: for a temporary file whose transfer's connection is
    // gone. By default the plain remove.
    virtual boost::asio::awaitable<void> remove_anew(std::string path) const;
};

// A shared progress callback that does nothing (writers need one).
ProgressCallback noop_transfer_handler();
// An open's event callback that drops every event: an open nobody watches.
SftpEventCallback noop_open_events();
// `path` removed over `fresh`, a client of its own that `opening` opens, and
// `fresh` closed again: how a `remove_anew` goes. An open still running
// after `transfer_rules::kAnewLimit` is ended by `give_up`.
boost::asio::awaitable<void> remove_over(const ClientTransfer& fresh, boost::asio::awaitable<void> opening,
                                         std::function<void()> give_up, std::string path);

// Rules every client shares.
namespace transfer_rules {
// True when the name is not empty and begins with ".".
inline bool hidden(std::string_view name) { return !name.empty() && name.front() == '.'; }
// The last component of a path, or the whole path when it has none.
std::string stat_name(std::string_view path);
// The absolute folders from the root down to `path` ("/a/b" gives "/a", "/a/b"),
// empty components skipped: what a recursive mkdir creates in turn.
std::vector<std::string> dir_prefixes(std::string_view path);
// Temporary names tried per file.
inline constexpr int kPartAttempts = 100;
// How long a connection made only to remove a temporary file may take to open.
inline constexpr std::chrono::milliseconds kAnewLimit{10000};
// ".{name}.velmora-part" beside the target, ".{name}.{n}.velmora-part" for
// later attempts; a long name is cut at a character's start so that the
// temporary one stays within the usual 255 bytes.
std::string part_path(const std::string& target, int attempt);
// Carried by a failed replace that had removed the target already: the new
// file is all that is left, and stays where it is.
struct TargetRemoved {};
// One delete progress record after `done` of `total` items.
RespSftpDeleteProgress delete_progress(std::string file, std::uint32_t done, std::uint32_t total);
}  // namespace transfer_rules

}  // namespace velmora
