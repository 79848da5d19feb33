#include "remote/sftp/handle_file_edit.hpp"

#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/runtime.hpp"
#include "base/sync.hpp"
#include "base/task_hub.hpp"
#include "core/error.hpp"
#include "core/file_open_util.hpp"
#include "core/id_factory.hpp"
#include "core/json/format.hpp"
#include "core/model/ws/as_payload.hpp"
#include "core/race.hpp"
#include "remote/sftp/handle_sftp.hpp"
#include "remote/sftp/service_sftp.hpp"

namespace asio = boost::asio;

namespace velmora {

std::string posix_file_name(std::string_view path) {
    auto trimmed = path;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    auto slash = trimmed.rfind('/');
    auto name = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
    return name.empty() ? std::string(path) : std::string(name);
}

// ---------------------------------------------------------------------------
// The watch: one inotify descriptor on the copy's folder, read by a thread of
// its own that also waits on an eventfd rung by the destructor.

namespace {

// What a write leaves on the copy: a close that changes none of it wrote nothing.
struct CopyState {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{}, ctime{};

    static std::optional<CopyState> of(const std::filesystem::path& path) {
        struct stat st{};
        if (::stat(path.c_str(), &st) != 0) return std::nullopt;
        return CopyState{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    }
    bool operator==(const CopyState& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

}  // namespace

struct EditWatcher::Impl {
    int inotify = -1;
    int stop = -1;
    std::filesystem::path copy;
    std::string file_name;
    std::function<void()> on_change;
    std::thread thread;
    // The copy as the last change seen left it.
    std::optional<CopyState> seen;

    ~Impl() {
        if (inotify >= 0) ::close(inotify);
        if (stop >= 0) ::close(stop);
    }

    void run() {
        // Creations, writes and renames in either direction count as a change.
        constexpr std::uint32_t kWanted = IN_CREATE | IN_MODIFY | IN_MOVED_TO | IN_MOVED_FROM | IN_CLOSE_WRITE;
        alignas(inotify_event) char buf[16384];
        pollfd fds[2] = {{inotify, POLLIN, 0}, {stop, POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            if (!(fds[0].revents & POLLIN)) continue;
            const ssize_t n = ::read(inotify, buf, sizeof buf);
            if (n <= 0) {
                if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                return;
            }
            for (ssize_t at = 0; at < n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                // Events were lost: the copy may have changed among them.
                if (ev->mask & IN_Q_OVERFLOW) {
                    on_change();
                    continue;
                }
                if (ev->len == 0 || !(ev->mask & kWanted)) continue;
                if (std::string_view(ev->name) != file_name) continue;
                // A close may come long after its writes: a process started
                // meanwhile (an opener) holds a copy of the download's
                // descriptor until it runs its program. Only a close that
                // finds the copy changed counts.
                auto now = CopyState::of(copy);
                const bool close_only = (ev->mask & kWanted) == IN_CLOSE_WRITE;
                if (close_only && now && seen && *now == *seen) {
                    spdlog::debug("[file] close without a change ignored: {}", copy.string());
                    continue;
                }
                seen = now;
                on_change();
            }
        }
    }
};

EditWatcher::EditWatcher(const std::filesystem::path& local_copy, std::function<void()> on_change)
    : impl_(std::make_unique<Impl>()) {
    impl_->copy = local_copy;
    impl_->file_name = local_copy.filename().string();
    if (impl_->file_name.empty()) throw Error("cannot resolve file name for watch");
    const auto folder = local_copy.parent_path();
    if (folder.empty()) throw Error("cannot resolve parent dir for watch");
    impl_->on_change = std::move(on_change);
    impl_->inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (impl_->inotify < 0) throw Error(std::string("inotify_init: ") + std::strerror(errno));
    impl_->stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl_->stop < 0) throw Error(std::string("eventfd: ") + std::strerror(errno));
    constexpr std::uint32_t kMask =
        IN_CREATE | IN_MODIFY | IN_MOVED_TO | IN_MOVED_FROM | IN_CLOSE_WRITE | IN_ONLYDIR | IN_DONT_FOLLOW;
    if (::inotify_add_watch(impl_->inotify, folder.c_str(), kMask) < 0) {
        throw Error("watch " + folder.string() + ": " + std::strerror(errno));
    }
    impl_->seen = CopyState::of(local_copy);
    impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

EditWatcher::~EditWatcher() {
    if (!impl_ || !impl_->thread.joinable()) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(impl_->stop, &one, sizeof one);
    impl_->thread.join();
}

// ---------------------------------------------------------------------------
// The signals from a watch to its upload loop.

class EditSignals {
public:
    void send() {
        {
            std::lock_guard g(mutex_);
            if (closed_) return;
            ++pending_;
        }
        notify_.notify_all();
    }
    void close() {
        {
            std::lock_guard g(mutex_);
            closed_ = true;
        }
        notify_.notify_all();
    }
    // Takes one signal, waiting for it; false once closed or aborted.
    asio::awaitable<bool> next(const CancelToken& abort) {
        using namespace velmora::race_ops;
        for (;;) {
            auto woken = notify_.subscribe();
            auto aborted = abort.subscribe();
            {
                std::lock_guard g(mutex_);
                if (closed_) co_return false;
                if (pending_ > 0) {
                    --pending_;
                    co_return true;
                }
            }
            if (abort.is_cancelled()) co_return false;
            auto a = woken.wait();
            auto b = aborted.wait();
            co_await (std::move(a) || std::move(b));
        }
    }
    // Drops the signals already queued.
    void drain() {
        std::lock_guard g(mutex_);
        pending_ = 0;
    }

private:
    std::mutex mutex_;
    std::size_t pending_ = 0;
    bool closed_ = false;
    Notify notify_;
};

// ---------------------------------------------------------------------------
// The registry

struct FileEditSession {
    std::filesystem::path folder;
    CancelToken upload_task;
    std::shared_ptr<EditSignals> signals;
    std::unique_ptr<EditWatcher> watcher;

    // Ends the watch; the loop, if it waits, then ends by itself.
    void drop_watch() {
        watcher.reset();
        if (signals) signals->close();
    }
};

using EditSessionPtr = std::shared_ptr<FileEditSession>;

struct FileEditRegistry {
    // Registering and taking are rare; one lock lets an emptied level be
    // pruned without losing a session registered under it meanwhile.
    std::mutex mutex;
    HandleSftp::Map3<EditSessionPtr> sessions;

    void put(const std::string& socket_id, const std::string& session_id, const std::string& edit_id,
             EditSessionPtr session) {
        std::lock_guard g(mutex);
        sessions.get_or_insert(socket_id, [] { return std::make_shared<HandleSftp::Map2<EditSessionPtr>>(8); })
            ->get_or_insert(session_id, [] { return std::make_shared<dao::ShardedMap<EditSessionPtr>>(8); })
            ->put(edit_id, std::move(session));
    }

    // take_file_edit_session
    EditSessionPtr take(const std::string& socket_id, const std::string& session_id, const std::string& edit_id) {
        std::lock_guard g(mutex);
        auto by_session = sessions.get(socket_id);
        if (!by_session) return nullptr;
        auto edits = (*by_session)->get(session_id);
        if (!edits) return nullptr;
        auto taken = (*edits)->remove(edit_id);
        if ((*edits)->size() == 0) (*by_session)->remove(session_id);
        if ((*by_session)->size() == 0) sessions.remove(socket_id);
        return taken ? *taken : nullptr;
    }

    // Every session of the socket, or of one of its file-manager sessions.
    std::vector<EditSessionPtr> take_all(const std::string& socket_id, const std::optional<std::string>& session_id) {
        std::lock_guard g(mutex);
        std::vector<EditSessionPtr> out;
        auto by_session = sessions.get(socket_id);
        if (!by_session) return out;
        auto collect = [&](const HandleSftp::Level<EditSessionPtr>& edits) {
            edits->for_each([&](const std::string&, const EditSessionPtr& s) { out.push_back(s); });
        };
        if (session_id) {
            if (auto edits = (*by_session)->remove(*session_id)) collect(*edits);
        } else {
            (*by_session)->for_each([&](const std::string&, const auto& edits) { collect(edits); });
            (*by_session)->clear();
        }
        if ((*by_session)->size() == 0) sessions.remove(socket_id);
        return out;
    }
};

std::shared_ptr<FileEditRegistry> new_file_edit_registry() { return std::make_shared<FileEditRegistry>(); }

namespace {

// Deletes an edit folder off the runtime's threads; links inside are removed, not followed.
void remove_folder_later(std::filesystem::path folder) {
    runtime::post_blocking([folder = std::move(folder)] {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    });
}

}  // namespace

// What an edit session's upload loop needs of the open that made it.
struct HandleSftp::EditRun {
    WsSocketPtr socket;
    WsMessage msg;  // the opening request
    std::string socket_id, session_id, edit_id, file_name, remote_folder;
    std::filesystem::path edit_folder;
    std::string local_id, remote_id;
};

void HandleSftp::close_file_edit_sessions(const std::string& socket_id, const std::optional<std::string>& session_id) {
    for (auto& session : file_edits_->take_all(socket_id, session_id)) {
        session->upload_task.cancel();
        session->drop_watch();
        remove_folder_later(session->folder);
    }
}

asio::awaitable<void> HandleSftp::fail_file_edit_session(const EditRun& run, const CancelToken& abort,
                                                         const Error& error) {
    if (auto session = file_edits_->take(run.socket_id, run.session_id, run.edit_id)) {
        // The caller is the upload loop itself: it is not aborted.
        session->drop_watch();
        // Named first: a capturing lambda inside an await is not safe with this compiler.
        auto remove = [folder = session->folder] {
            std::error_code ec;
            std::filesystem::remove_all(folder, ec);
            return 0;
        };
        co_await runtime::blocking(std::move(remove));
    }
    // A session closed under a running upload ends as cancelled too.
    if (is_cancelled(error) || abort.is_cancelled()) co_return;
    spdlog::warn("[file] upload failed, edit_id={} error={}", run.edit_id, error.loggable());
    RespEventSftp ev{RespEventSftp::Failed{RespSftpError{error.detailed(), run.remote_id}}};
    service_->send_event(*run.socket, *run.msg, ev);
}

asio::awaitable<void> HandleSftp::run_edit_uploads(std::shared_ptr<const EditRun> run,
                                                   std::shared_ptr<EditSignals> signals, CancelToken abort) {
    using namespace velmora::race_ops;
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        if (!co_await signals->next(abort)) co_return;
        // Every change within the window gives one upload.
        asio::steady_timer window(ex, std::chrono::milliseconds(400));
        auto slept = window.async_wait(asio::use_awaitable);
        auto aborted = abort.wait();
        co_await (std::move(slept) || std::move(aborted));
        if (abort.is_cancelled()) co_return;
        signals->drain();

        SftpTransferData data;
        data.names = {run->file_name};
        data.source_path = run->edit_folder.string();
        data.target_path = run->remote_folder;
        data.side_session_id = run->session_id;
        data.source_client_transfer_id = run->local_id;
        data.target_client_transfer_id = run->remote_id;
        std::optional<Error> failure;
        try {
            auto op = do_execute_transfer(run->socket, run->msg, std::move(data), true);
            co_await std::move(op);
        } catch (const Error& e) {
            failure = e;
        } catch (const std::exception& e) {
            failure.emplace(e.what());
        }
        if (failure) {
            co_await fail_file_edit_session(*run, abort, *failure);
            // "file edit session terminated, edit_id={}": the loop ends; nobody waits for it.
            co_return;
        }
    }
}

asio::awaitable<void> HandleSftp::handle_file_open(WsSocketPtr socket, WsMessage msg) {
    auto req = as_payload<SftpFileOpen>(*msg);
    spdlog::info("[sftp] sftp file_open session_id: {}, path: {}, open_with: {}", msg->session_id, req.path,
                 req.open_with);
    const std::string socket_id = socket->id();
    auto side = resolve_client(socket_id, req.client_transfer_id);
    if (side.local) {
        // Opened in place: no copy, no watch.
        file_open_util::open_local_file(req.path, req.open_with);
        RespSftpFileOpened opened{req.path, std::nullopt, req.client_transfer_id};
        reply(socket, msg, RespEventSftp{RespEventSftp::FileOpened{std::move(opened)}});
        co_return;
    }

    auto run = std::make_shared<EditRun>();
    run->socket = socket;
    run->msg = msg;
    run->socket_id = socket_id;
    run->session_id = msg->session_id;
    run->edit_id = id_factory::uuid();
    run->file_name = posix_file_name(req.path);
    run->local_id = local_client_transfer_id();
    run->remote_id = req.client_transfer_id;
    auto parent = side->parent_path(req.path);
    if (!parent) throw Error("cannot resolve parent path of " + req.path);
    run->remote_folder = *parent;
    run->edit_folder = sftp_edit_root_dir() / run->edit_id;
    const auto local_copy = run->edit_folder / run->file_name;
    if (!json::format::valid_utf8(run->edit_folder.string()) || !json::format::valid_utf8(local_copy.string())) {
        throw Error("non-UTF-8 temp path");
    }

    SftpTransferData download;
    download.names = {run->file_name};
    download.source_path = run->remote_folder;
    download.target_path = run->edit_folder.string();
    download.side_session_id = run->session_id;
    download.source_client_transfer_id = run->remote_id;
    download.target_client_transfer_id = run->local_id;
    // Its failure or stop is answered as any transfer's.
    if (!co_await answered_transfer(socket, msg, std::move(download))) co_return;

    // Watched before it is handed out: a save by the opened program, however
    // quick, is seen.
    auto session = std::make_shared<FileEditSession>();
    session->folder = run->edit_folder;
    session->signals = std::make_shared<EditSignals>();
    session->watcher = std::make_unique<EditWatcher>(local_copy, [signals = session->signals] { signals->send(); });
    file_open_util::open_local_file(local_copy.string(), req.open_with);
    TaskGroup::global().spawn([](std::shared_ptr<HandleSftp> self, std::shared_ptr<const EditRun> run,
                                 std::shared_ptr<EditSignals> signals, CancelToken abort) -> asio::awaitable<void> {
        co_await self->run_edit_uploads(std::move(run), std::move(signals), std::move(abort));
    }(shared_from_this(), run, session->signals, session->upload_task));
    file_edits_->put(socket_id, run->session_id, run->edit_id, session);

    RespSftpFileOpened opened{req.path, run->edit_id, req.client_transfer_id};
    reply(socket, msg, RespEventSftp{RespEventSftp::FileOpened{std::move(opened)}});
}

}  // namespace velmora
