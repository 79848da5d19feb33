/*
 * Carries out the file-transfer contract as exchanges on a single FTP control connection. The
 * connection lives in a shared slot beside the mutex that guards it: an operation takes the lock
 * through hold(), talks to the client and frees the lock on return. open_read and open_write
 * instead move the held lock into the stream they return, so other operations wait until that
 * stream ends or is dropped. open_ftp fills the slot and close empties it; while it is empty,
 * hold() refuses. FTP has no stat command here, so existence checks, stat and folder totals are
 * worked out from directory listings.
 */
#include "remote/ftp/client_transfer_ftp.hpp"

#include <mutex>

#include <boost/asio/use_awaitable.hpp>

#include "base/sync.hpp"
#include "base/task_hub.hpp"
#include "core/cancel_session.hpp"
#include "core/entity/term_base.hpp"
#include "core/error.hpp"
#include "core/id_factory.hpp"
#include "core/path_util.hpp"
#include "remote/ftp/ftp_control.hpp"
#include "remote/ftp/ftp_listing.hpp"

namespace asio = boost::asio;

namespace velmora {

// Kept by shared_ptr, because a dropped stream or a cancelled listing may still use it after its
// ClientTransferFtp is gone. `mutex` guards `client`; `context` has a lock of its own so that it
// can be read while a transfer holds the connection.
struct ClientTransferFtp::Slot {
    AsyncMutex mutex;
    std::unique_ptr<ftp::FtpClient> client;
    std::mutex context_mutex;  // never held across a wait
    std::shared_ptr<FtpContext> context;  // of the last open
};

namespace {

using Slot = ClientTransferFtp::Slot;

// The connection, held with the mutex for as long as the value lives.
struct Held {
    // Declared ahead of the guard so that it is destroyed after it: the guard refers to the mutex
    // inside this slot.
    std::shared_ptr<Slot> slot;
    AsyncMutex::Guard guard;
    ftp::FtpClient& client() const { return *slot->client; }
};

// Takes the slot by value, which keeps it alive during the wait for the lock.
asio::awaitable<Held> hold(std::shared_ptr<Slot> slot) {
    auto guard = co_await slot->mutex.lock();
    // Tested only once the lock is held, since a close or an open ahead in the queue may have
    // changed the client meanwhile.
    if (!slot->client) throw Error("ftp not opened");
    co_return Held{std::move(slot), std::move(guard)};
}

std::string with_reason(const char* prefix, const std::exception& e) { return prefix + detailed(e); }

// After a failed or abandoned transfer: the data connection is shut and the
// final reply read, so that the next exchange meets its own reply.
asio::awaitable<void> settle(ftp::FtpClient& client) {
    // Dropped first, so that finish_data finds no open data connection and goes straight to the
    // reply.
    client.drop_data();
    auto op = client.finish_data();
    // The outcome is ignored on purpose: a server whose transfer was cut short commonly answers
    // with an error code, which finish_data throws.
    co_await failure_of(std::move(op));
}

// Settles a stream its owner dropped before the end, then frees the connection.
void settle_later(Held held) {
    // A destructor cannot wait, so the work becomes a task of its own. The held lock is a
    // parameter and not a capture: parameters move into the coroutine's frame, while the lambda
    // object is gone once the call returns.
    TaskGroup::global().spawn([](Held h) -> asio::awaitable<void> {
        co_await settle(h.client());
    }(std::move(held)));
}

// Reads a RETR's data straight into the caller's buffer (the socket's own
// buffer reads ahead, with no hand-over between threads); the end of the
// data reads the final reply. A broken copy or a refused final reply reaches
// the reader as a read error, never as the end of the data.
class FtpReader final : public AsyncReader {
public:
    explicit FtpReader(Held held) : held_(std::move(held)) {}
    ~FtpReader() override {
        // An unfinished stream still owes the connection a final reply; the lock goes with the
        // task, so the next operation starts after that reply.
        if (!done_) settle_later(std::move(held_));
    }

    asio::awaitable<std::size_t> read(std::span<std::uint8_t> into) override {
        // An empty buffer is answered here, because a zero count further down is taken for the end
        // of the data.
        if (done_ || into.empty()) co_return 0;
        std::optional<std::string> failure;
        try {
            auto n = co_await held_.client().data_read(into);
            // Zero is left for the end of the data, where the final reply decides whether the
            // download was complete.
            if (n > 0) co_return n;
            co_await held_.client().finish_data();
        } catch (const std::exception& e) {
            // Kept as text, since a handler may not contain co_await.
            failure = with_reason("ftp retr finish failed: ", e);
        }
        done_ = true;
        if (failure) co_await settle(held_.client());
        // Freed before the result goes out, so the caller can use the connection again although
        // this reader object still exists.
        held_.guard.unlock();
        if (failure) throw Error(*failure);
        co_return 0;
    }

private:
    Held held_;
    bool done_ = false;
};

// Writes a STOR's data straight into its data connection; shutdown ends the
// data (close_notify under TLS) and waits for the final reply.
class FtpWriter final : public AsyncWriter {
public:
    explicit FtpWriter(Held held) : held_(std::move(held)) {}
    ~FtpWriter() override {
        if (!done_) settle_later(std::move(held_));
    }

    asio::awaitable<std::size_t> write(std::span<const std::uint8_t> bytes) override {
        // An ended upload refuses more data, whether it ended by shutdown, abandon or an earlier
        // failed write.
        if (done_) throw Error("ftp stor finished");
        std::optional<std::string> failure;
        try {
            co_await held_.client().data_write(bytes);
            // data_write returns only after the whole span is written, so there are no partial
            // counts to handle.
            co_return bytes.size();
        } catch (const std::exception& e) {
            failure = with_reason("ftp stor finish failed: ", e);
        }
        done_ = true;
        // The server's final reply is still to come after a broken write; it is read here, or the
        // next command would take it for its own.
        co_await settle(held_.client());
        held_.guard.unlock();
        throw Error(*failure);
    }
    // Nothing is buffered on this side, so there is nothing to push out.
    asio::awaitable<void> flush() override { co_return; }
    asio::awaitable<void> shutdown() override {
        // A repeated shutdown, or one after a failed write, does nothing: the lock is already
        // given up.
        if (done_) co_return;
        done_ = true;
        std::optional<std::string> failure;
        try {
            // Closing the data connection is what marks the end of the file; the reply read
            // afterwards tells whether the server stored it.
            co_await held_.client().finish_data();
        } catch (const std::exception& e) {
            failure = with_reason("ftp stor finish failed: ", e);
        }
        held_.guard.unlock();
        if (failure) throw Error(*failure);
    }
    // A plain data connection is reset, not drained into a file that goes;
    // a secured one ends in order, so that the server keeps its session.
    asio::awaitable<void> abandon() override {
        if (done_) co_return;
        if (held_.client().data_secured()) {
            // The ordinary end is reused and its failure ignored, since the caller gives the file
            // up anyway.
            auto closing = shutdown();
            co_await failure_of(std::move(closing));
            co_return;
        }
        done_ = true;
        co_await settle(held_.client());
        held_.guard.unlock();
    }

private:
    Held held_;
    bool done_ = false;
};

// The root has no parent whose listing could show it, so stat answers with this made-up entry.
FileEntry root_entry() {
    FileEntry e;
    e.name = "/";
    e.path = "/";
    e.kind = FileKind::Directory;
    return e;
}

std::string slashes(std::string p) { return path_util::normalize_to_slash(p); }

}  // namespace

// The slot starts without a client, so operations that need the connection throw until open_ftp
// has succeeded.
ClientTransferFtp::ClientTransferFtp() : id_(id_factory::uuid()), slot_(std::make_shared<Slot>()) {}

// ---------------------------------------------------------------------------
// Listing and paths

asio::awaitable<std::vector<FileEntry>> ClientTransferFtp::list_entries(ftp::FtpClient& client, std::string path) {
    // Lines are parsed while the rest is still coming; a bad line fails the
    // listing once its data is all read, so the connection stays in step.
    auto parser = std::make_shared<ftp::ListingParser>(path);
    // Shared, because the callback is moved into the client while this coroutine still has to see
    // the exception.
    auto failure = std::make_shared<std::exception_ptr>();
    std::function<void(std::string_view)> take = [parser, failure](std::string_view bytes) {
        // After the first bad line further bytes are taken and thrown away, which lets the
        // transfer run to its final reply.
        if (*failure) return;
        try {
            parser->feed(bytes);
        } catch (...) {
            *failure = std::current_exception();
        }
    };
    auto op = client.list(path, std::move(take));
    co_await std::move(op);
    // Reached only when list() has returned normally, that is with the final reply read.
    if (*failure) std::rethrow_exception(*failure);
    co_return parser->finish();
}

asio::awaitable<bool> ClientTransferFtp::entry_exists(ftp::FtpClient& client, std::string path) {
    if (path.empty() || path == "/") co_return true;
    auto parent = path_util::parent_frontend_path(path);
    // A path without a parent is treated like the root.
    if (!parent) co_return true;
    const std::string name = transfer_rules::stat_name(path);
    auto rows = co_await list_entries(client, *parent);
    for (const auto& r : rows) {
        if (r.name == name) co_return true;
    }
    // Listings may leave out names beginning with "." (vsftpd's default):
    // a file the server can size exists all the same.
    try {
        // SIZE must be answered with 213; a refusal leads to false below.
        co_await client.probe_file(path);
        co_return true;
    } catch (const std::exception&) {
    }
    co_return false;
}

namespace {

// Tests for a folder by entering it. On success the connection's current folder has changed, and
// the caller has to go back.
asio::awaitable<bool> enters(ftp::FtpClient& client, const std::string& path) {
    try {
        co_await client.cwd(path);
        co_return true;
    } catch (const std::exception&) {
    }
    co_return false;
}

}  // namespace

asio::awaitable<void> ClientTransferFtp::create_dir_all(ftp::FtpClient& client, std::string path) {
    // The loops below need the prefixes ordered from the shallowest to the target. With /a, /a/b
    // and /a/b/c and only /a present, `present` goes 3, 2, 1 and stops there; then the indexes 1
    // and 2 are made, /a/b before /a/b/c.
    const auto prefixes = transfer_rules::dir_prefixes(path);
    if (prefixes.empty()) co_return;
    // The folders above one that exists need not be listable (a home under a
    // closed parent): the deepest folder that can be entered is found first,
    // the target itself first of all, and only what lies below it is made.
    const std::string kept = co_await client.pwd();
    std::size_t present = prefixes.size();
    // A plain loop, not co_await inside a short-circuit condition: GCC 12 lost
    // the argument's lifetime there and read a freed string.
    for (; present > 0; --present) {
        const std::string& folder = prefixes[present - 1];
        bool entered = co_await enters(client, folder);
        if (entered) break;
    }
    // With `present` at 0 no CWD succeeded, so the current folder never changed.
    if (present > 0) co_await client.cwd(kept);
    for (std::size_t i = present; i < prefixes.size(); ++i) co_await client.mkdir(prefixes[i]);
}

// ---------------------------------------------------------------------------
// Opening and closing

asio::awaitable<void> ClientTransferFtp::open(std::shared_ptr<SshContext>, SftpEventCallback) const {
    throw Error("ftp open needs an ftp configuration");
    // Not reached, but the keyword makes this function a coroutine, so the error comes when the
    // result is awaited and not from the call itself.
    co_return;
}

asio::awaitable<void> ClientTransferFtp::open_ftp(std::shared_ptr<FtpContext> context, SftpEventCallback events,
                                                  std::optional<CancelToken> cancel) const {
    {
        // Stored before the checks and the connect, so the slot has the context of the latest
        // attempt even if that fails. The block ends the lock before the first wait.
        std::lock_guard g(slot_->context_mutex);
        slot_->context = context;
    }
    ftp::OpenSettings s;
    s.host = context->device.read()->host;
    if (s.host.empty()) throw Error("ftp host empty");
    const auto config = context->config.get();
    const auto base = entity::decode_term_base(config.base);
    if (base.port == 0) throw Error("ftp port invalid");
    if (!base.username) throw Error("ftp username missing");
    if (!base.password) throw Error("ftp password missing");
    s.port = base.port;
    s.username = *base.username;
    s.password = *base.password;
    // A missing or zero value leaves the default of OpenSettings in place.
    if (base.connect_timeout_seconds && *base.connect_timeout_seconds != 0) {
        s.timeout = std::chrono::seconds(*base.connect_timeout_seconds);
    }
    s.security = config.security;
    s.ignore_cert = config.ignore_cert;

    // Connecting goes on without the slot's mutex, so a slow server does not block work on a
    // client already there.
    auto connection = co_await ftp::FtpClient::open(std::move(s), cancel);
    {
        RespEventSftp step = RespEventSftp::on_open_step(OpenSshStep{100, 300, std::nullopt});
        step = inject_client_transfer_id(std::move(step), id_);
        auto op = (*events)(std::move(step));
        // A failing event callback does not fail the open.
        co_await failure_of(std::move(op));
    }
    auto guard = co_await slot_->mutex.lock();
    // A close that came while connecting wins: the new connection is dropped.
    if (cancel && cancel->is_cancelled()) throw cancelled();
    slot_->client = std::move(connection);
}

asio::awaitable<void> ClientTransferFtp::close() const {
    // Waits for an open download or upload to end, because its stream holds this lock.
    auto guard = co_await slot_->mutex.lock();
    // Moved out at once, so the slot is empty even when QUIT fails, and a second close finds
    // nothing and returns.
    auto connection = std::move(slot_->client);
    if (!connection) co_return;
    std::optional<std::string> failure;
    try {
        co_await connection->quit();
    } catch (const std::exception& e) {
        failure = detailed(e);
    }
    connection.reset();
    guard.unlock();
    if (failure) throw Error(*failure);
}

// ---------------------------------------------------------------------------
// Browsing

asio::awaitable<std::string> ClientTransferFtp::home_dir() const {
    auto held = co_await hold(slot_);
    // This is the login folder as long as routines that send CWD return to where they were, as
    // realpath and create_dir_all do.
    co_return slashes(co_await held.client().pwd());
}

asio::awaitable<bool> ClientTransferFtp::exists(std::string path) const {
    auto held = co_await hold(slot_);
    co_return co_await entry_exists(held.client(), std::move(path));
}

std::optional<std::string> ClientTransferFtp::parent_path(std::string_view path) const {
    return path_util::parent_frontend_path(path);
}

asio::awaitable<std::string> ClientTransferFtp::realpath(std::string path) const {
    auto held = co_await hold(slot_);
    auto& c = held.client();
    auto kept = co_await c.pwd();
    // The server resolves the path by entering it, so this works for folders. A refused CWD leaves
    // the current folder as it was, and there is nothing to restore.
    co_await c.cwd(path);
    auto resolved = co_await c.pwd();
    co_await c.cwd(kept);
    co_return slashes(resolved);
}

asio::awaitable<std::string> ClientTransferFtp::read_link(std::string path) const {
    throw Error("ftp does not support symlink: " + path);
    co_return std::string();
}

asio::awaitable<void> ClientTransferFtp::rename(std::string from, std::string to) const {
    auto held = co_await hold(slot_);
    co_await held.client().rename(std::move(from), std::move(to));
}

asio::awaitable<void> ClientTransferFtp::replace(std::string from, std::string to) const {
    // RNFR and RNTO: the servers in use rename(2), replacing the target.
    co_await rename(std::move(from), std::move(to));
}

asio::awaitable<void> ClientTransferFtp::chmod(std::vector<std::string>, std::uint32_t) const {
    throw Error("ftp does not support chmod");
    co_return;
}

asio::awaitable<std::vector<FileEntry>> ClientTransferFtp::list_dir(std::string path) const {
    auto held = co_await hold(slot_);
    co_return co_await list_entries(held.client(), std::move(path));
}

asio::awaitable<std::vector<FileEntry>> ClientTransferFtp::list_dir_for_transfer_plan(
    std::string path, std::optional<CancelNotify> cancel) const {
    // The listing owns what it uses: a cancel may leave it running on its own.
    auto slot = slot_;
    auto start = [slot, path]() -> asio::awaitable<std::vector<FileEntry>> {
        // The lock belongs to the listing itself: one left running by a cancel keeps others off
        // the connection until it is through.
        auto held = co_await hold(slot);
        co_return co_await list_entries(held.client(), path);
    };
    co_return co_await await_with_cancel(cancel, start);
}

asio::awaitable<FileEntry> ClientTransferFtp::stat(std::string path, FileKind) const {
    if (path.empty() || path == "/") co_return root_entry();
    auto held = co_await hold(slot_);
    auto parent = path_util::parent_frontend_path(path);
    if (!parent) throw Error("ftp stat parent missing: " + path);
    const std::string name = transfer_rules::stat_name(path);
    // The kind the caller passes is not used; the row in the parent's listing decides.
    auto rows = co_await list_entries(held.client(), *parent);
    for (auto& r : rows) {
        if (r.name == name) co_return std::move(r);
    }
    throw Error("ftp stat not found: " + path);
}

asio::awaitable<FileStatProperties> ClientTransferFtp::stat_properties(std::string path, FileKind kind) const {
    FileStatProperties out;
    // stat takes and frees the lock by itself, so it has to finish before the hold below; called
    // under that lock it would wait for itself.
    out.entry = co_await stat(path, kind);
    out.path = slashes(path);
    if (kind != FileKind::Directory) co_return out;
    auto held = co_await hold(slot_);
    DirStatProperties dir;
    // A stack in place of recursion. The starting folder is not counted: one holding a 10-byte
    // file and a subfolder with a 5-byte file gives dir_count 1, file_count 2 and total_size 15.
    std::vector<std::string> stack{path};
    while (!stack.empty()) {
        auto at = std::move(stack.back());
        stack.pop_back();
        auto rows = co_await list_entries(held.client(), at);
        for (auto& r : rows) {
            // Only real folders are entered. A symbolic link counts as a file, so a link back to a
            // parent cannot make the walk endless.
            if (r.kind == FileKind::Directory) {
                ++dir.dir_count;
                stack.push_back(std::move(r.path));
            } else {
                ++dir.file_count;
                dir.total_size += r.size.value_or(0);
            }
        }
    }
    out.dir = dir;
    co_return out;
}

// ---------------------------------------------------------------------------
// Changing entries

asio::awaitable<void> ClientTransferFtp::create(std::string path, FileKind kind,
                                                std::optional<std::string>) const {
    // Kinds that cannot be made are refused before the lock is waited for.
    switch (kind) {
        case FileKind::Other: throw Error("cannot create entry of kind Other");
        case FileKind::Symlink: throw Error("ftp does not support symlink");
        case FileKind::Parent: throw Error("cannot create entry of kind Parent");
        default: break;
    }
    auto held = co_await hold(slot_);
    auto& c = held.client();
    if (kind == FileKind::Directory) {
        co_await create_dir_all(c, path);
        co_return;
    }
    if (auto parent = path_util::parent_frontend_path(path)) co_await create_dir_all(c, *parent);
    std::optional<std::string> failure;
    try {
        co_await c.stor(path);
    } catch (const std::exception& e) {
        failure = with_reason("ftp create file failed: ", e);
    }
    if (failure) throw Error(*failure);
    try {
        // Ending the data without writing a byte leaves an empty file.
        co_await c.finish_data();
    } catch (const std::exception& e) {
        failure = with_reason("ftp create file finish failed: ", e);
    }
    if (failure) throw Error(*failure);
}

asio::awaitable<void> ClientTransferFtp::remove(std::vector<PlannedDelete> entries, std::optional<CancelNotify> cancel,
                                                DeleteProgressCallback progress) const {
    auto held = co_await hold(slot_);
    const auto total = static_cast<std::uint32_t>(entries.size());
    std::uint32_t done = 0;
    // Deletes in the order given, so a folder's contents must come before the folder: servers
    // normally refuse RMD on one that is not empty. The first failure ends the run.
    for (auto& item : entries) {
        // Checked between entries, so a cancel does not break into an exchange; what is already
        // deleted stays deleted.
        if (cancel && cancel->is_cancelled()) throw cancelled();
        if (item.kind == FileKind::Directory) {
            co_await held.client().rmdir(item.path);
        } else {
            co_await held.client().rm(item.path);
        }
        ++done;
        // Sent after the count went up: the second of five entries reports 2 of 5. A failure of
        // the callback is ignored.
        auto op = (*progress)(transfer_rules::delete_progress(item.path, done, total));
        co_await failure_of(std::move(op));
    }
}

// ---------------------------------------------------------------------------
// Streams

asio::awaitable<std::unique_ptr<AsyncReader>> ClientTransferFtp::open_read(std::string path,
                                                                           std::uint64_t offset) const {
    auto held = co_await hold(slot_);
    std::optional<std::string> failure;
    try {
        // Offset 0 sends no REST, so a full download also works on a server that does not support
        // restarts.
        co_await held.client().retr(path, offset > 0 ? std::optional<std::uint64_t>(offset) : std::nullopt);
    } catch (const ftp::RestRefused& e) {
        failure = with_reason("ftp rest failed: ", e);
    } catch (const std::exception& e) {
        failure = with_reason("ftp retr failed: ", e);
    }
    if (failure) throw Error(*failure);
    // The lock moves into the reader, which frees it at the end of the data or when it is dropped.
    co_return std::make_unique<FtpReader>(std::move(held));
}

asio::awaitable<std::unique_ptr<AsyncWriter>> ClientTransferFtp::open_write(std::string path,
                                                                            std::optional<std::uint64_t> resume,
                                                                            bool overwrite,
                                                                            std::optional<std::uint64_t> total,
                                                                            ProgressCallback progress) const {
    auto held = co_await hold(slot_);
    auto& c = held.client();
    if (auto parent = path_util::parent_frontend_path(path); parent && *parent != "/") {
        co_await create_dir_all(c, *parent);
    }
    // Looked up only when the caller asked neither to resume nor to overwrite. The lock is kept
    // from here to STOR, so no other operation of this client comes between.
    if (!resume && !overwrite) {
        if (co_await entry_exists(c, path)) throw Error("ftp target exists: " + path);
    }
    std::optional<std::string> failure;
    try {
        // Unlike open_read, a resume offset of 0 is sent as REST 0.
        co_await c.stor(path, resume);
    } catch (const ftp::RestRefused& e) {
        failure = with_reason("ftp rest failed: ", e);
    } catch (const std::exception& e) {
        failure = with_reason("ftp stor failed: ", e);
    }
    if (failure) throw Error(*failure);
    auto writer = std::make_unique<FtpWriter>(std::move(held));
    // Counting starts at the resume offset, so resuming at 1000 of 5000 bytes does not begin at
    // nothing.
    co_return std::make_unique<ProgressWriter>(std::move(writer), path, total, resume.value_or(0),
                                               std::move(progress));
}

asio::awaitable<void> ClientTransferFtp::remove_anew(std::string path) const {
    std::shared_ptr<FtpContext> context;
    {
        // The slot's own mutex may be held by a transfer for a long time; this one is held just
        // for the copy.
        std::lock_guard g(slot_->context_mutex);
        context = slot_->context;
    }
    if (!context) throw Error("ftp not opened");
    // A client with its own slot and connection, so the deletion need not wait for a transfer on
    // the present one.
    ClientTransferFtp fresh;
    CancelToken stop;
    auto opening = fresh.open_ftp(context, noop_open_events(), stop);
    // Cancels the token that the connect above watches, which ends an attempt still in progress.
    std::function<void()> give_up = [stop] { stop.cancel(); };
    co_await remove_over(fresh, std::move(opening), std::move(give_up), std::move(path));
}

}  // namespace velmora
