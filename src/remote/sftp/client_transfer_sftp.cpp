/*
 * Carries out the file-transfer contract as requests on one SFTP session, which open() starts on a
 * channel from the session factory and close() gives back. An operation first copies the shared
 * session pointer out of the locked slot, so a close or reopen can swap the slot while that
 * operation still holds its session object. File contents go through a reader and a writer that
 * keep several requests in flight and settle them in the order sent. open() has to succeed before
 * an operation that talks to the server; until then session() throws.
 */
#include "remote/sftp/client_transfer_sftp.hpp"

#include <algorithm>
#include <deque>

#include "base/sync.hpp"
#include "base/task_hub.hpp"
#include "core/error.hpp"
#include "core/id_factory.hpp"
#include "core/path_util.hpp"
#include "platform/common/ssh_open_callback.hpp"
#include "remote/sftp/sftp_session.hpp"
#include "remote/ssh/ssh_connection.hpp"

namespace asio = boost::asio;

namespace velmora {

// One shared do-nothing callback, built on the first call; open_write() puts it in when the caller
// gave none, so ProgressWriter gets a real function to call.
ProgressCallback noop_transfer_handler() {
    static const ProgressCallback noop = std::make_shared<const std::function<asio::awaitable<void>(RespSftpTfProgress)>>(
        [](RespSftpTfProgress) -> asio::awaitable<void> { co_return; });
    return noop;
}

namespace transfer_rules {

// Takes the last component after dropping trailing slashes: "/srv/data/" is trimmed to "/srv/data"
// and gives "data". An empty path or one made only of slashes has no component and comes back
// unchanged, so the root is named "/".
std::string stat_name(std::string_view path) {
    auto end = path.find_last_not_of('/');
    if (end == std::string_view::npos) return std::string(path);
    auto trimmed = path.substr(0, end + 1);
    auto slash = trimmed.rfind('/');
    auto name = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
    return name.empty() ? std::string(path) : std::string(name);
}

// Lists the folders on the way, shallowest first, which is the order create_dir_all() needs.
// "/a//b/" gives "/a" and "/a/b", since empty pieces are skipped; "/" and "" give nothing. Each
// piece gets a leading "/", so "a/b" gives the same list.
std::vector<std::string> dir_prefixes(std::string_view path) {
    std::vector<std::string> out;
    std::string prefix;
    std::size_t at = 0;
    while (at < path.size()) {
        auto slash = path.find('/', at);
        auto piece = path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
        at = slash == std::string_view::npos ? path.size() : slash + 1;
        if (piece.empty()) continue;
        prefix += '/';
        prefix += piece;
        out.push_back(prefix);
    }
    return out;
}

// One of four gives 25 percent with `finish` unset. A total of zero counts as complete instead of
// dividing by zero, and the cap keeps a count above the total at 100.
RespSftpDeleteProgress delete_progress(std::string file, std::uint32_t done, std::uint32_t total) {
    RespSftpDeleteProgress p;
    p.file = std::move(file);
    p.percent = total == 0 ? 100.0f : std::min(static_cast<float>(done) / static_cast<float>(total) * 100.0f, 100.0f);
    p.files_done = done;
    p.files_total = total;
    p.finish = done == total;
    return p;
}

}  // namespace transfer_rules

namespace {

// The top four bits of a POSIX mode hold the file type: 0x81A4, a regular file with mode 0644,
// masks to 0x8000. The server may leave permissions out, and the type is then unknown, so the
// entry becomes Other.
FileKind kind_of(const sftp::Attrs& a) {
    if (!a.permissions) return FileKind::Other;
    switch (*a.permissions & 0xF000) {
        case 0x4000: return FileKind::Directory;
        case 0x8000: return FileKind::File;
        case 0xA000: return FileKind::Symlink;
        default: return FileKind::Other;
    }
}

// Reads ahead with several READ requests in flight; a short reply restarts
// the window at the offset actually reached.
class SftpReader final : public AsyncReader {
public:
    SftpReader(std::shared_ptr<sftp::Session> s, std::string handle, std::uint64_t offset)
        : s_(std::move(s)), handle_(std::move(handle)), next_(offset) {}
    // A destructor cannot wait, so the close runs as a task of its own. Session and handle are
    // passed as parameters, not captured: a coroutine keeps its parameters in its frame, while
    // captures would go away with the lambda.
    ~SftpReader() override {
        auto s = s_;
        auto h = handle_;
        TaskGroup::global().spawn([](std::shared_ptr<sftp::Session> s, std::string h) -> asio::awaitable<void> {
            auto op = s->close_handle(std::move(h));
            co_await failure_of(std::move(op));
        }(s, h));
    }

    // Hands out what is left of the current block and fetches the next one only when that is used
    // up. It may return fewer bytes than asked for; for a non-empty `into`, 0 means end of file.
    asio::awaitable<std::size_t> read(std::span<std::uint8_t> into) override {
        while (at_ == buf_.size()) {
            if (eof_) co_return 0;
            // Tops up the window before waiting on its oldest request, so the server has further
            // blocks to work on meanwhile. Offsets advance by whole blocks, on the assumption that
            // each reply will be full.
            while (window_.size() < limit_) {
                window_.push_back(co_await s_->send_read(handle_, next_, sftp::Session::kBlock));
                next_ += sftp::Session::kBlock;
            }
            auto t = window_.front();
            window_.pop_front();
            buf_ = co_await s_->finish_read(t);
            at_ = 0;
            // Only an empty reply ends the file, a short one does not. `eof_` stays set, so later
            // calls return 0 without asking the server again.
            if (buf_.empty()) {
                eof_ = true;
                window_.clear();
                co_return 0;
            }
            if (buf_.size() < t.length) {
                // The requests after this one asked for the wrong offsets.
                window_.clear();
                // A request at offset 65536 answered with 1000 bytes moves the next one to 66536,
                // so no bytes are skipped. At the end of a file this is also the request that
                // draws the empty reply.
                next_ = t.offset + buf_.size();
            } else {
                // Full blocks take the limit through 2, 4, 8 and 16, where it stays; a short reply
                // leaves it as it is.
                limit_ = std::min(limit_ * 2, ClientTransferSftp::kReadsInFlight);
            }
        }
        std::size_t n = std::min(into.size(), buf_.size() - at_);
        std::memcpy(into.data(), buf_.data() + at_, n);
        at_ += n;
        co_return n;
    }

private:
    std::shared_ptr<sftp::Session> s_;
    std::string handle_;
    // Offset of the next request to send, which runs ahead of what the caller has received by the
    // window and the unread rest of `buf_`.
    std::uint64_t next_;
    std::deque<sftp::Session::Ticket> window_;
    // A small file takes one block and the end-of-file answer: the window
    // starts at two requests and doubles with every full block.
    std::size_t limit_ = 2;
    std::string buf_;
    // Next byte of `buf_` to hand out. Being equal to the buffer's size, as at the start with both
    // zero, is what makes read() fetch a block.
    std::size_t at_ = 0;
    bool eof_ = false;
};

// Keeps several WRITE requests in flight; a failed one fails the next call.
class SftpWriter final : public AsyncWriter {
public:
    SftpWriter(std::shared_ptr<sftp::Session> s, std::string handle, std::uint64_t offset)
        : s_(std::move(s)), handle_(std::move(handle)), offset_(offset) {}
    // After shutdown() the handle is already closed. Otherwise it is closed in the background and
    // the window is dropped unsettled, so an owner who needs to know whether the last writes
    // succeeded must call flush() or shutdown() first.
    ~SftpWriter() override {
        if (closed_) return;
        TaskGroup::global().spawn([](std::shared_ptr<sftp::Session> s, std::string h) -> asio::awaitable<void> {
            auto op = s->close_handle(std::move(h));
            co_await failure_of(std::move(op));
        }(s_, handle_));
    }

    // Returning the full size means the bytes were sent, not that the server confirmed them. An
    // error thrown here may belong to a piece from an earlier call, met while making room in the
    // window.
    asio::awaitable<std::size_t> write(std::span<const std::uint8_t> bytes) override {
        if (closed_) throw Error("sftp file closed");
        std::string_view all(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        for (std::size_t at = 0; at < all.size(); at += sftp::Session::kBlock) {
            auto piece = all.substr(at, sftp::Session::kBlock);
            while (window_.size() >= ClientTransferSftp::kWritesInFlight) co_await settle_one();
            window_.push_back(co_await s_->send_write(handle_, offset_, piece));
            // The last piece may be shorter than a block, so the offset moves by the piece's real
            // length and the next call continues without a gap.
            offset_ += piece.size();
        }
        co_return bytes.size();
    }
    asio::awaitable<void> flush() override {
        while (!window_.empty()) co_await settle_one();
    }
    // Flushing comes first so that a failed write is reported before the close. If it throws,
    // `closed_` is still false and the destructor closes the handle; once set, a failing close is
    // not tried a second time. Repeated calls do nothing.
    asio::awaitable<void> shutdown() override {
        if (closed_) co_return;
        co_await flush();
        closed_ = true;
        co_await s_->close_handle(handle_);
    }

private:
    // Needs a non-empty window, which both callers check. The ticket leaves the window before the
    // wait, so a failed write is reported once and not awaited again.
    asio::awaitable<void> settle_one() {
        auto t = window_.front();
        window_.pop_front();
        co_await s_->finish_write(t);
    }

    std::shared_ptr<sftp::Session> s_;
    std::string handle_;
    std::uint64_t offset_;
    std::deque<sftp::Session::Ticket> window_;
    bool closed_ = false;
};

}  // namespace

// Connects nothing yet. `open_id_` names the connection attempt at the factory, while `id_` is
// fresh for each object and marks the step event that open() sends.
ClientTransferSftp::ClientTransferSftp(std::string open_id, std::shared_ptr<ClientSessionFactory> factory,
                                       std::uint8_t prompt_mode)
    : open_id_(std::move(open_id)),
      id_(id_factory::uuid()),
      factory_(std::move(factory)),
      prompt_mode_(prompt_mode),
      slot_(std::make_shared<Slot>()) {}

// Throws before the first successful open() and again after close(). The lock ends on return, so
// callers wait on their own copy of the pointer without holding the mutex.
std::shared_ptr<sftp::Session> ClientTransferSftp::session() const {
    std::lock_guard g(slot_->mutex);
    if (!slot_->state) throw Error("sftp not opened");
    return slot_->state->sftp;
}

std::string ClientTransferSftp::posix_join(std::string_view base, std::string_view name) {
    // Under the root too the "/" is appended: "/" + a new string makes gcc 12
    // at -O3 warn falsely in that operator's insert at the front.
    auto end = base.find_last_not_of('/');
    // An empty base is treated like the root: both "" and "/" are trimmed to nothing and give
    // "/name".
    std::string out(end == std::string_view::npos ? std::string_view() : base.substr(0, end + 1));
    out += '/';
    out += name;
    return out;
}

FileEntry ClientTransferSftp::build_entry(std::string name, std::string path, const sftp::Attrs& a) {
    FileEntry e;
    e.kind = kind_of(a);
    // Has to come before the next line, which moves `name` away.
    e.hidden = transfer_rules::hidden(name);
    e.name = std::move(name);
    e.path = std::move(path);
    // A directory's own size says nothing about its contents, so it is left unset;
    // stat_properties() adds up the real total.
    if (e.kind != FileKind::Directory) e.size = a.size;
    if (a.mtime) e.mtime = *a.mtime;
    e.permissions = a.permissions;
    e.uid = a.uid;
    e.gid = a.gid;
    return e;
}

// The new session goes into the slot only once it has started, so a failed open leaves an earlier
// session usable. The context is stored before connecting, and remove_anew() can therefore use it
// even if this open fails.
asio::awaitable<void> ClientTransferSftp::open(std::shared_ptr<SshContext> context, SftpEventCallback events) const {
    {
        std::lock_guard g(slot_->mutex);
        slot_->context = context;
    }
    // A failure to deliver one of these events goes back to the SSH callback, unlike the step
    // event further down, whose outcome is dropped.
    SshOpenCallback::Sink<RespEventSftp> sink = [events](RespEventSftp ev) -> asio::awaitable<void> {
        auto op = (*events)(std::move(ev));
        co_await std::move(op);
    };
    auto callback = SshOpenCallback::make<RespEventSftp>(open_id_, sink, prompt_mode_);
    auto ssh = co_await factory_->connect(context, callback, 2, SshChannelKind::Session);
    {
        RespEventSftp step = RespEventSftp::on_open_step(OpenSshStep{100, 300, std::nullopt});
        step = inject_client_transfer_id(std::move(step), id_);
        auto op = (*events)(std::move(step));
        // A listener that fails here does not stop the open.
        co_await failure_of(std::move(op));
    }
    std::shared_ptr<sftp::Session> s;
    // Kept as text because co_await is not allowed inside a catch handler, and releasing the
    // channel has to be awaited.
    std::optional<std::string> failure;
    try {
        co_await ssh.channel->request_subsystem("sftp");
        s = co_await sftp::Session::start(ssh.channel);
    } catch (const std::exception& e) {
        failure = detailed(e);
    }
    if (failure) {
        // Nobody holds this channel: release it at once.
        auto op = factory_->close(ssh.channel_id);
        co_await failure_of(std::move(op));
        throw Error("sftp session init failed", Error(*failure));
    }
    // Swapped out under the lock but closed after it, since closing waits on the network.
    std::optional<SftpState> replaced;
    {
        std::lock_guard g(slot_->mutex);
        replaced = std::exchange(slot_->state, SftpState{ssh.channel_id, s});
    }
    // On a reopen the old session ends before its channel is released. Failures of either step are
    // dropped, because the new session is already in place.
    if (replaced) {
        auto op = replaced->sftp->close();
        co_await failure_of(std::move(op));
        auto op2 = factory_->close(replaced->channel_id);
        co_await failure_of(std::move(op2));
    }
}

// Emptying the slot first makes a second or simultaneous close() find nothing and return. A
// failing session close is dropped so the channel is still released; a failure of that release
// reaches the caller. The stored context stays for remove_anew().
asio::awaitable<void> ClientTransferSftp::close() const {
    std::optional<SftpState> st;
    {
        std::lock_guard g(slot_->mutex);
        st = std::exchange(slot_->state, std::nullopt);
    }
    if (!st) co_return;
    {
        auto op = st->sftp->close();
        co_await failure_of(std::move(op));
    }
    co_await factory_->close(st->channel_id);
}

namespace {

// Runs `op`, putting `context` over its failure.
template <class T>
asio::awaitable<T> with_context(std::string context, asio::awaitable<T> op) {
    // Only failures derived from std::exception get the context; anything else thrown passes
    // through unchanged.
    std::optional<Error> failure;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(op);
            co_return;
        } else {
            co_return co_await std::move(op);
        }
    } catch (const std::exception& e) {
        failure.emplace(std::move(context), e);
    }
    throw *failure;
}

}  // namespace

// SFTP resolves "." against the folder the session starts in, normally the login user's home.
asio::awaitable<std::string> ClientTransferSftp::home_dir() const {
    auto s = session();
    auto p = co_await with_context("sftp resolve home directory", s->realpath("."));
    co_return path_util::normalize_to_slash(p);
}

asio::awaitable<bool> ClientTransferSftp::exists(std::string path) const {
    auto s = session();
    std::optional<Error> failure;
    try {
        co_return co_await s->exists(path);
    } catch (const Error& e) {
        // A refused look-up means a folder on the way cannot be entered: said
        // alone, "Permission denied" reads as if the file were there.
        const auto* status = e.find<sftp::StatusError>();
        if (status && status->code == sftp::kStatusPermissionDenied) {
            // For "/data/in/a.txt" the message blames "/data/in"; a path without a parent blames
            // "/".
            const auto folder = parent_path(path).value_or("/");
            failure.emplace("sftp exists: " + path, Error("the folder " + folder + " cannot be entered or written", e));
        } else {
            failure.emplace("sftp exists: " + path, e);
        }
    } catch (const std::exception& e) {
        failure.emplace("sftp exists: " + path, e);
    }
    throw *failure;
}

std::optional<std::string> ClientTransferSftp::parent_path(std::string_view path) const {
    return path_util::parent_frontend_path(path);
}

asio::awaitable<std::string> ClientTransferSftp::realpath(std::string path) const {
    auto s = session();
    auto p = co_await with_context("sftp realpath: " + path, s->realpath(path));
    co_return path_util::normalize_to_slash(p);
}

asio::awaitable<std::string> ClientTransferSftp::read_link(std::string path) const {
    auto s = session();
    auto p = co_await with_context("sftp read_link: " + path, s->readlink(path));
    co_return path_util::normalize_to_slash(p);
}

// Sends the plain rename and nothing else, so what happens to an existing `to` is up to the
// server; replace() is the call that deals with that case.
asio::awaitable<void> ClientTransferSftp::rename(std::string from, std::string to) const {
    auto s = session();
    co_await with_context("sftp rename: " + from + " -> " + to, s->rename(from, to));
}

asio::awaitable<void> ClientTransferSftp::replace(std::string from, std::string to) const {
    auto s = session();
    const std::string context = "sftp rename: " + from + " -> " + to;
    // The extension follows POSIX rename and takes the target's place in one request, so `to` is
    // not missing in between.
    if (s->has_posix_rename()) {
        co_await with_context(context, s->posix_rename(from, to));
        co_return;
    }
    // The plain rename refuses an existing target on most servers: the target
    // goes first, then the rename is tried once more.
    std::optional<Error> refused;
    try {
        co_await s->rename(from, to);
        co_return;
    } catch (const std::exception& e) {
        refused.emplace(context, e);
    }
    // With no target there, the rename was refused for some other reason: the first error is
    // reported and nothing is deleted.
    if (!co_await with_context("sftp exists: " + to, s->exists(to))) throw *refused;
    co_await with_context("sftp delete file: " + to, s->remove(to));
    std::optional<std::string> failed;
    try {
        co_await s->rename(from, to);
    } catch (const std::exception& e) {
        failed = detailed(e);
    }
    // By now the old target is gone and `from` holds the only copy of the new data. The
    // TargetRemoved mark lets a caller tell this from a failure that left the target alone, and so
    // know to keep `from`.
    if (failed) {
        throw Error::carrying(context + ": " + *failed + " (the target was removed; the new file stays at " + from + ")",
                              transfer_rules::TargetRemoved{});
    }
}

// Works in order and stops at the first failure, leaving earlier paths changed. Only the
// permissions are set in the attributes, so size, owner and times are not part of the request.
asio::awaitable<void> ClientTransferSftp::chmod(std::vector<std::string> paths, std::uint32_t mode) const {
    auto s = session();
    for (auto& p : paths) {
        sftp::Attrs a;
        a.permissions = mode;
        co_await with_context("sftp chmod: " + p, s->setstat(p, a));
    }
}

// Static, with session and path held by value, so a listing can outlive the transfer object.
// `context` is a bare pointer kept until the listing ends; callers pass string literals.
asio::awaitable<std::vector<FileEntry>> ClientTransferSftp::read_entries(std::shared_ptr<sftp::Session> s,
                                                                         std::string path, bool light,
                                                                         const char* context) {
    auto names = co_await with_context(context + path, s->read_dir(path));
    std::vector<FileEntry> out;
    out.reserve(names.size());
    for (auto& n : names) {
        // Built before the file name is moved into the entry on the next line.
        auto child = posix_join(path, n.filename);
        auto e = build_entry(std::move(n.filename), std::move(child), n.attrs);
        // The light form drops times and owners; kind, size and permissions remain.
        if (light) {
            e.mtime.reset();
            e.uid.reset();
            e.gid.reset();
        }
        out.push_back(std::move(e));
    }
    co_return out;
}

asio::awaitable<std::vector<FileEntry>> ClientTransferSftp::list_dir(std::string path) const {
    co_return co_await read_entries(session(), std::move(path), false, "sftp list_dir: ");
}

asio::awaitable<std::vector<FileEntry>> ClientTransferSftp::list_dir_for_transfer_plan(
    std::string path, std::optional<CancelNotify> cancel) const {
    auto s = session();
    // The listing owns what it uses: a cancel may leave it running on its own.
    auto start = [s, path] { return read_entries(s, path, true, "sftp list_dir_for_transfer_plan: "); };
    co_return co_await await_with_cancel(cancel, start);
}

// For a Symlink the link itself is described; other kinds follow links. The entry's kind comes
// from the server, so asking for File on a link to a folder returns Directory.
asio::awaitable<FileEntry> ClientTransferSftp::stat(std::string path, FileKind kind) const {
    auto s = session();
    sftp::Attrs a;
    if (kind == FileKind::Symlink) {
        a = co_await with_context("sftp lstat: " + path, s->lstat(path));
    } else {
        a = co_await with_context("sftp stat: " + path, s->stat(path));
    }
    co_return build_entry(transfer_rules::stat_name(path), path_util::normalize_to_slash(path), a);
}

// Walks a folder with its own stack, so depth does not nest coroutines. With a 10-byte file and a
// subfolder holding a 5-byte file, the result is one folder, two files and 15 bytes; the starting
// folder is not counted. One unreadable folder fails the whole call.
asio::awaitable<FileStatProperties> ClientTransferSftp::stat_properties(std::string path, FileKind kind) const {
    FileStatProperties out;
    out.entry = co_await stat(path, kind);
    out.path = path_util::normalize_to_slash(path);
    // The caller's `kind` decides whether to walk, not the kind just reported by the server.
    if (kind != FileKind::Directory) co_return out;
    auto s = session();
    DirStatProperties dir;
    std::vector<std::string> stack{path};
    while (!stack.empty()) {
        auto at = std::move(stack.back());
        stack.pop_back();
        auto names = co_await with_context("sftp stat_properties read_dir: " + at, s->read_dir(at));
        for (auto& n : names) {
            // Whatever is not reported as a directory counts as a file, links included. Links are
            // not entered, so a link pointing back up cannot make the walk loop. A size the server
            // left out adds 0.
            if (kind_of(n.attrs) == FileKind::Directory) {
                ++dir.dir_count;
                stack.push_back(posix_join(at, n.filename));
            } else {
                ++dir.file_count;
                dir.total_size += n.attrs.size.value_or(0);
            }
        }
    }
    out.dir = dir;
    co_return out;
}

// SFTP's mkdir makes a single level, so the missing folders are made from the top down. For
// "/a/b/c" with "/a" present that takes two mkdir requests.
asio::awaitable<void> ClientTransferSftp::create_dir_all(std::shared_ptr<sftp::Session> s, std::string path) const {
    for (const auto& prefix : transfer_rules::dir_prefixes(path)) {
        bool there = co_await with_context("sftp try_exists: " + prefix, s->exists(prefix));
        if (!there) co_await with_context("sftp create_dir: " + prefix, s->mkdir(prefix));
    }
}

// Kinds that cannot be created, and a link without a target, are refused before the session is
// touched. Parent folders are made for a file, and a directory's whole path is made, but a link
// needs its folder to exist.
asio::awaitable<void> ClientTransferSftp::create(std::string path, FileKind kind,
                                                 std::optional<std::string> link_target) const {
    switch (kind) {
        case FileKind::Other: throw Error("cannot create entry of kind Other");
        case FileKind::Parent: throw Error("cannot create entry of kind Parent");
        case FileKind::Symlink:
            if (!link_target) throw Error("symlink requires link_target");
            break;
        default: break;
    }
    auto s = session();
    if (kind == FileKind::Directory) {
        co_await create_dir_all(s, path);
    } else if (kind == FileKind::Symlink) {
        co_await with_context("sftp symlink: " + path + " -> " + *link_target, s->symlink(path, *link_target));
    } else {
        if (auto parent = parent_path(path)) co_await create_dir_all(s, *parent);
        // With truncation and no exclusive flag, a file already at this path is emptied rather
        // than refused.
        auto h = co_await with_context("sftp create_file: " + path,
                                       s->open(path, sftp::kWriteFlag | sftp::kCreatFlag | sftp::kTruncFlag));
        auto op = s->close_handle(std::move(h));
        co_await failure_of(std::move(op));
    }
}

// Deletes in the order given. rmdir takes only empty folders, so the plan must list a folder's
// contents before the folder. Cancel is checked between entries, and a cancel or failure leaves
// the earlier deletions done. An empty plan reports no progress.
asio::awaitable<void> ClientTransferSftp::remove(std::vector<PlannedDelete> entries, std::optional<CancelNotify> cancel,
                                                 DeleteProgressCallback progress) const {
    auto s = session();
    const auto total = static_cast<std::uint32_t>(entries.size());
    std::uint32_t done = 0;
    for (auto& e : entries) {
        if (cancel && cancel->is_cancelled()) throw cancelled();
        if (e.kind == FileKind::Directory) {
            co_await with_context("sftp delete dir: " + e.path, s->rmdir(e.path));
        } else {
            co_await with_context("sftp delete file: " + e.path, s->remove(e.path));
        }
        ++done;
        if (progress) {
            auto op = (*progress)(transfer_rules::delete_progress(e.path, done, total));
            // A progress listener that fails does not stop the deletion.
            co_await failure_of(std::move(op));
        }
    }
}

asio::awaitable<std::unique_ptr<AsyncReader>> ClientTransferSftp::open_read(std::string path,
                                                                            std::uint64_t offset) const {
    auto s = session();
    auto h = co_await with_context("sftp open_read: " + path, s->open(path, sftp::kReadFlag));
    // The open request has no offset; the reader puts it in its first READ instead. Starting at or
    // past the end simply reads as end of file.
    co_return std::make_unique<SftpReader>(s, std::move(h), offset);
}

asio::awaitable<std::unique_ptr<AsyncWriter>> ClientTransferSftp::open_write(std::string path,
                                                                             std::optional<std::uint64_t> resume,
                                                                             bool overwrite,
                                                                             std::optional<std::uint64_t> total,
                                                                             ProgressCallback progress) const {
    auto s = session();
    // Parent folders are made when resuming too, and a resumed file that is missing is created by
    // the flags below.
    if (auto parent = parent_path(path)) co_await create_dir_all(s, *parent);
    std::uint32_t flags = sftp::kWriteFlag | sftp::kCreatFlag;
    // Resuming keeps the existing content, and a resume at 0 still counts as resuming, so nothing
    // is cut. Otherwise `overwrite` empties the file, and without it the exclusive flag makes the
    // open fail if the file exists.
    if (!resume) flags |= overwrite ? sftp::kTruncFlag : sftp::kExclFlag;
    auto h = co_await with_context("sftp open_write: " + path, s->open(path, flags));
    // SFTP writes carry their offset: resuming is writing from there.
    auto inner = std::make_unique<SftpWriter>(s, std::move(h), resume.value_or(0));
    if (!progress) progress = noop_transfer_handler();
    co_return std::make_unique<ProgressWriter>(std::move(inner), path, total, resume.value_or(0), std::move(progress));
}

// Removes a path over a separate open, so it does not depend on the current session and works
// after close() too. It needs only the context of the last open().
asio::awaitable<void> ClientTransferSftp::remove_anew(std::string path) const {
    std::shared_ptr<SshContext> context;
    {
        std::lock_guard g(slot_->mutex);
        context = slot_->context;
    }
    if (!context) throw Error("sftp not opened");
    // An open of its own, under its own cancel, that fails at a prompt.
    const std::string key = open_id_ + "/anew-" + id_factory::uuid();
    // The opening below runs on this object, so it must outlive it; it stays in this coroutine's
    // frame until the final wait is over.
    ClientTransferSftp fresh(key, factory_, 1);
    // Nothing runs yet: an awaitable starts only when it is awaited, which is left to
    // remove_over().
    auto opening = fresh.open(context, noop_open_events());
    // Captures the factory and key by value, so it does not depend on this object. The unique key
    // makes it cancel this attempt alone and not an open under `open_id_`.
    std::function<void()> give_up = [factory = factory_, key] { factory->cancel_connect(key); };
    co_await remove_over(fresh, std::move(opening), std::move(give_up), std::move(path));
}

}  // namespace velmora
