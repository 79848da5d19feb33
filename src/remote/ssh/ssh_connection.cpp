#include "remote/ssh/ssh_connection.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/runtime.hpp"
#include "base/sync.hpp"
#include "core/base64_util.hpp"
#include "core/error.hpp"

namespace asio = boost::asio;

namespace velmora {

namespace {

// Output queued for a reader beyond this stops reading the channel, so the
// channel window closes and the server waits instead of memory growing.
constexpr std::size_t kHighWater = 1 << 20;
constexpr std::size_t kReadChunk = 64 * 1024;
// A jump bridge reads its socket pair only while less than this waits for
// the channel's window.
constexpr std::size_t kBridgeMark = 256 * 1024;
constexpr std::size_t kEventPiece = 256 * 1024;
// The library opens a channel with a small receive window and tops it up to
// about 1.2 MB only once half of it is used, which leaves a fast sender
// waiting for window adjusts. A read that asks for more than the window
// raises it to what was asked, so once kWindowStep has been taken a read asks
// for kWindow: the server may keep that much in flight, as with OpenSSH's
// client, which also tops its window up in small steps.
constexpr std::uint32_t kWindow = 2u << 20;
constexpr std::uint32_t kWindowStep = 128u << 10;
// Socket reads of the library are small (4 KiB): several are taken in before
// the channels are read, so that each channel read moves more at once.
constexpr int kSocketReadsPerPump = 64;

std::string lib_error(ssh_session s) {
    const char* e = s ? ssh_get_error(s) : nullptr;
    return e && *e ? e : "connection lost";
}

void set_timeout(ssh_session s, std::chrono::milliseconds limit) {
    long seconds = static_cast<long>(limit.count() / 1000);
    long micros = static_cast<long>(limit.count() % 1000) * 1000;
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &seconds);
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &micros);
}

}  // namespace

struct SshChannel::State {
    ssh_channel ch = nullptr;  // owner thread only
    ssh_channel_callbacks_struct callbacks{};
    // Reader side, shared with the reading task.
    std::mutex mutex;
    std::deque<SshChannelEvent> events;
    std::size_t queued = 0;
    bool finished = false;  // Closed was queued
    Notify notify;
    // Writer side (under `mutex`): bytes taken by `write` that the library
    // has not had yet, so that a writer need not wait for the owner thread.
    std::string outgoing;
    std::size_t unsent = 0;       // `outgoing` and the owner thread's `sending`
    std::uint64_t sent_total = 0; // moves on whenever bytes go to the library
    std::optional<std::string> write_error;
    Notify room;                  // unsent fell below the mark, or writing failed
    // Owner thread's view.
    std::string sending;  // taken from `outgoing`, written as the window allows
    std::size_t sending_at = 0;
    bool eof_after_writes = false;
    std::uint32_t taken = kWindow;  // read since the window was last raised
    bool eof_sent_up = false;
    std::optional<int> exit_status;
    bool exit_sent_up = false;
    // Bridge (jump) form: output goes to the socket pair instead.
    int bridge_fd = -1;
    std::string to_bridge;
    bool bridge_eof = false;

    bool bridge_wants_input() {
        if (bridge_eof) return false;
        std::lock_guard g(mutex);
        return unsent < kBridgeMark;
    }
    void push(SshChannelEvent ev) {
        {
            std::lock_guard g(mutex);
            if (finished) return;
            if (ev.kind == SshChannelEvent::Kind::Closed) finished = true;
            queued += ev.bytes.size();
            events.push_back(std::move(ev));
        }
        notify.notify_all();
    }
    std::size_t queued_bytes() {
        std::lock_guard g(mutex);
        return queued;
    }
};

struct SshConnection::Core : std::enable_shared_from_this<Core> {
    using Job = std::function<void(Session)>;

    SshClientConfig config;
    ssh_session session = nullptr;
    ssh_event event = nullptr;  // reads the socket for every channel, at EOF or not
    // The socket, ours alone: shutting it down (under `mutex`) ends blocking
    // calls, and it is closed here once the session is freed. The library gets
    // a copy (`lib_sock`), which it closes itself when the connection fails but
    // keeps after a clean end; it is closed here only while it is still that
    // socket (its number may belong to another file by then).
    int sock = -1;
    int lib_sock = -1;
    dev_t sock_dev = 0;
    ino_t sock_ino = 0;
    int wake_fd = -1;
    std::mutex mutex;
    std::deque<Job> jobs;
    bool stop = false;
    std::atomic<bool> closed{false};
    std::atomic<bool> pumping{false};
    std::atomic<bool> established{false};
    std::atomic<std::size_t> open_count{0};
    SshHostKey key;
    std::function<void(SshDisconnect)> on_disconnect;
    std::string end_reason;  // guarded by mutex
    std::vector<std::shared_ptr<SshChannel::State>> channels;  // owner thread only
    // Forwarded channels accepted inside the library's packet handling, which
    // may run while `channels` is walked: they join it at the next pump.
    std::vector<std::shared_ptr<SshChannel::State>> incoming;  // owner thread only
    std::weak_ptr<SshConnection> self;
    SshConnection::ForwardedHandler forwarded;  // guarded by mutex
    // Direct-tcpip opens waiting for the server's answer, so that many opens
    // can be in flight at once (owner thread only).
    struct Opening {
        ssh_channel ch = nullptr;
        std::string host, originator;
        std::uint32_t port = 0, originator_port = 0;
        std::shared_ptr<SshChannel::State> st;
        std::function<void(std::exception_ptr)> done;
    };
    std::vector<Opening> opening;
    std::chrono::steady_clock::time_point next_keepalive;
    std::vector<char> scratch;  // channel reads land here (owner thread only)

    ~Core() {
        release();
        if (wake_fd >= 0) ::close(wake_fd);
    }
    // Frees the session and closes the socket (owner thread, or no thread).
    void release() {
        drop_event();
        if (session) ssh_free(session);
        session = nullptr;
        if (lib_sock >= 0) {
            struct stat st {};
            if (::fstat(lib_sock, &st) == 0 && st.st_dev == sock_dev && st.st_ino == sock_ino) ::close(lib_sock);
            lib_sock = -1;
        }
        std::lock_guard g(mutex);
        if (sock >= 0) ::close(sock);
        sock = -1;
    }

    void wake() {
        std::uint64_t one = 1;
        (void)!::write(wake_fd, &one, sizeof one);
    }
    void post(Job job) {
        {
            std::lock_guard g(mutex);
            if (!stop) {
                jobs.push_back(std::move(job));
                wake();
                return;
            }
        }
        job(nullptr);
    }
    void abort() {
        std::lock_guard g(mutex);
        if (sock >= 0) ::shutdown(sock, SHUT_RDWR);
    }

    void loop();
    void pump(bool socket_ready, bool& more);
    void pump_reader(SshChannel::State& st, bool& more);
    void pump_bridge(SshChannel::State& st, bool& more);
    bool send_queued(SshChannel::State& st);
    int read_channel(SshChannel::State& st, int stream);
    void drop_channel(SshChannel::State& st);
    void mark_closed();
    void poll_opening();
    void fail_opening();
    void take_incoming() {
        for (auto& st : incoming) channels.push_back(std::move(st));
        incoming.clear();
    }
    void drop_event() {
        if (!event) return;
        ssh_event_remove_session(event, session);
        ssh_event_free(event);
        event = nullptr;
    }
    // Frees the channels first: the library's disconnect frees them itself.
    void say_goodbye() {
        fail_opening();
        take_incoming();
        for (auto& st : channels) drop_channel(*st);
        channels.clear();
        drop_event();
        if (session && !closed.load() && ssh_is_connected(session)) ssh_disconnect(session);
        mark_closed();
    }
};

void SshConnection::Core::drop_channel(SshChannel::State& st) {
    if (st.ch) {
        ssh_remove_channel_callbacks(st.ch, &st.callbacks);
        if (!ssh_channel_is_closed(st.ch)) ssh_channel_close(st.ch);
        ssh_channel_free(st.ch);
        st.ch = nullptr;
        open_count.fetch_sub(1);
    }
    if (st.bridge_fd >= 0) {
        ::close(st.bridge_fd);
        st.bridge_fd = -1;
    }
    st.push({SshChannelEvent::Kind::Closed, {}, 0});
    // Writers waiting for room learn that the channel is gone.
    {
        std::lock_guard g(st.mutex);
        st.outgoing.clear();
        st.unsent = 0;
    }
    st.sending.clear();
    st.sending_at = 0;
    st.room.notify_all();
}

namespace {

// One step of a direct-tcpip open without waiting: SSH_AGAIN until the
// server has answered.
int open_forward_step(ssh_session s, const SshConnection::Core::Opening& o) {
    int blocking = ssh_is_blocking(s);
    ssh_set_blocking(s, 0);
    int rc = ssh_channel_open_forward(o.ch, o.host.c_str(), static_cast<int>(o.port), o.originator.c_str(),
                                      static_cast<int>(o.originator_port));
    ssh_set_blocking(s, blocking);
    return rc;
}

}  // namespace

void SshConnection::Core::poll_opening() {
    for (std::size_t i = 0; i < opening.size();) {
        auto& o = opening[i];
        int rc = open_forward_step(session, o);
        if (rc == SSH_AGAIN) {
            ++i;
            continue;
        }
        auto done = std::move(o.done);
        if (rc == SSH_OK) {
            o.st->ch = o.ch;
            open_count.fetch_add(1);
            channels.push_back(o.st);
            opening.erase(opening.begin() + static_cast<std::ptrdiff_t>(i));
            done(nullptr);
        } else {
            std::string text = lib_error(session);
            ssh_channel_free(o.ch);
            opening.erase(opening.begin() + static_cast<std::ptrdiff_t>(i));
            done(std::make_exception_ptr(Error(text)));
        }
    }
}

void SshConnection::Core::fail_opening() {
    auto pending = std::move(opening);
    opening.clear();
    for (auto& o : pending) {
        ssh_channel_free(o.ch);
        o.done(std::make_exception_ptr(Error("connection closed")));
    }
}

void SshConnection::Core::mark_closed() {
    if (closed.exchange(true)) return;
    fail_opening();
    take_incoming();
    for (auto& st : channels) drop_channel(*st);
    channels.clear();
    if (!established.load()) return;
    SshDisconnect d;
    const char* msg = session ? ssh_get_disconnect_message(session) : nullptr;
    d.by_peer = msg != nullptr;
    d.reason = msg ? msg : lib_error(session);
    std::function<void(SshDisconnect)> fn;
    {
        std::lock_guard g(mutex);
        end_reason = d.reason;
        fn = std::move(on_disconnect);
    }
    if (fn) fn(std::move(d));
}

// Gives the library what writers queued, as far as the peer's window allows,
// so that the owner thread never waits for the window. True when more could
// go at once; with the window shut, its adjust arrives on the socket.
bool SshConnection::Core::send_queued(SshChannel::State& st) {
    if (st.sending_at == st.sending.size()) {
        st.sending.clear();
        st.sending_at = 0;
        std::lock_guard g(st.mutex);
        st.sending.swap(st.outgoing);
    }
    std::size_t left = st.sending.size() - st.sending_at;
    std::size_t n = std::min<std::size_t>(left, ssh_channel_window_size(st.ch));
    std::size_t done = 0;
    bool failed = false;
    int w = 0;
    if (n > 0) {
        w = ssh_channel_write(st.ch, st.sending.data() + st.sending_at, static_cast<std::uint32_t>(n));
        done = w > 0 ? static_cast<std::size_t>(w) : 0;
        failed = w == SSH_ERROR || done < n;
        st.sending_at += done;
    }
    bool more = false, wake_writers = failed;
    {
        std::lock_guard g(st.mutex);
        bool was_full = st.unsent >= kHighWater;
        st.unsent -= done;
        st.sent_total += done;
        if (failed) {
            // The rest would reach the peer with a gap: the stream is broken.
            if (!st.write_error) st.write_error = w == SSH_ERROR ? lib_error(session) : "channel write incomplete";
            st.outgoing.clear();
            st.unsent = 0;
        }
        // Writers wait below the mark, an end of file for an empty queue.
        wake_writers = wake_writers || (was_full && st.unsent < kHighWater) || (done > 0 && st.unsent == 0);
        more = st.unsent > 0;
    }
    if (failed) {
        st.sending.clear();
        st.sending_at = 0;
    }
    if (wake_writers) st.room.notify_all();
    if (!more && st.eof_after_writes && !failed) {
        st.eof_after_writes = false;
        if (ssh_channel_send_eof(st.ch) == SSH_ERROR) {
            std::lock_guard g(st.mutex);
            if (!st.write_error) st.write_error = lib_error(session);
        }
    }
    return more && !failed && ssh_channel_window_size(st.ch) > 0;
}

// What the channel holds of `stream`, up to kWindow bytes, into `scratch`;
// 0 when it holds nothing, or the library's SSH_EOF / SSH_ERROR.
int SshConnection::Core::read_channel(SshChannel::State& st, int stream) {
    int avail = ssh_channel_poll(st.ch, stream);
    if (avail <= 0) return avail;
    if (scratch.empty()) scratch.resize(kWindow);
    bool raise = st.taken >= kWindowStep;
    // Asking for no more than is held leaves the window as it is.
    std::uint32_t ask = raise ? kWindow : std::min<std::uint32_t>(static_cast<std::uint32_t>(avail), kWindow);
    int n = ssh_channel_read_timeout(st.ch, scratch.data(), ask, stream, 0);
    if (n < 0) return n;
    if (raise) st.taken = 0;
    st.taken += static_cast<std::uint32_t>(n);
    return n;
}

void SshConnection::Core::pump_reader(SshChannel::State& st, bool& more) {
    for (int stream = 0; stream < 2; ++stream) {
        if (st.queued_bytes() >= kHighWater) return;  // resumed when the reader drains it
        int n = read_channel(st, stream);
        // In pieces, so that the reader's drain below the mark comes soon.
        for (std::size_t at = 0; n > 0 && at < static_cast<std::size_t>(n); at += kEventPiece) {
            auto len = std::min(kEventPiece, static_cast<std::size_t>(n) - at);
            st.push({SshChannelEvent::Kind::Data, std::string(scratch.data() + at, len), 0});
        }
    }
    if (ssh_channel_poll(st.ch, 0) > 0 || ssh_channel_poll(st.ch, 1) > 0) {
        more = true;
        return;
    }
    if (ssh_channel_is_eof(st.ch) && !st.eof_sent_up) {
        st.eof_sent_up = true;
        st.push({SshChannelEvent::Kind::Eof, {}, 0});
    }
    if (st.exit_status && !st.exit_sent_up) {
        st.exit_sent_up = true;
        st.push({SshChannelEvent::Kind::ExitStatus, {}, *st.exit_status});
    }
    if (ssh_channel_is_closed(st.ch)) drop_channel(st);
}

void SshConnection::Core::pump_bridge(SshChannel::State& st, bool& more) {
    // Channel -> socket pair.
    for (;;) {
        if (!st.to_bridge.empty()) {
            auto w = ::send(st.bridge_fd, st.to_bridge.data(), st.to_bridge.size(), MSG_NOSIGNAL);
            if (w > 0) st.to_bridge.erase(0, static_cast<std::size_t>(w));
            if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                drop_channel(st);
                return;
            }
            if (!st.to_bridge.empty()) break;
        }
        int n = read_channel(st, 0);
        if (n <= 0) break;
        st.to_bridge.assign(scratch.data(), static_cast<std::size_t>(n));
    }
    if (st.to_bridge.empty() && ssh_channel_poll(st.ch, 0) > 0) more = true;
    // Socket pair -> channel: queued like a writer's bytes and given to the
    // library as the peer's window allows, so that a peer that stops reading
    // holds up this channel alone. The pair is read only while little waits.
    if (scratch.size() < kReadChunk) scratch.resize(kWindow);
    for (int i = 0; i < 16 && st.bridge_wants_input(); ++i) {
        // Into the owner's scratch buffer, so a try that finds nothing costs
        // no allocation.
        auto r = ::recv(st.bridge_fd, scratch.data(), kReadChunk, MSG_DONTWAIT);
        if (r > 0) {
            std::lock_guard g(st.mutex);
            st.unsent += static_cast<std::size_t>(r);
            st.outgoing.append(scratch.data(), static_cast<std::size_t>(r));
            continue;
        }
        if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            // The end of file follows what is still queued.
            st.bridge_eof = true;
            st.eof_after_writes = true;
        }
        break;
    }
    if (send_queued(st)) more = true;
    bool queued = false, failed = false;
    {
        std::lock_guard g(st.mutex);
        failed = st.write_error.has_value();
        queued = st.unsent > 0;
    }
    if (failed) {
        drop_channel(st);
        return;
    }
    if (st.to_bridge.empty() && ssh_channel_is_eof(st.ch) && ssh_channel_poll(st.ch, 0) <= 0) {
        ::shutdown(st.bridge_fd, SHUT_WR);
    }
    bool eof_sent = st.bridge_eof && !st.eof_after_writes && !queued;
    if (eof_sent && st.to_bridge.empty() && ssh_channel_is_eof(st.ch)) {
        drop_channel(st);
        return;
    }
    if (ssh_channel_is_closed(st.ch) && st.to_bridge.empty()) drop_channel(st);
}

void SshConnection::Core::pump(bool socket_ready, bool& more) {
    // Reading a channel does not read the socket once the channel is at
    // EOF, so the socket is read here for all of them.
    if (!event) {
        event = ssh_event_new();
        if (event && ssh_event_add_session(event, session) != SSH_OK) {
            ssh_event_free(event);
            event = nullptr;
        }
    }
    if (event) {
        for (int i = 0; i < kSocketReadsPerPump && ssh_event_dopoll(event, 0) == SSH_OK; ++i) {
        }
    } else if (socket_ready) {
        ssh_blocking_flush(session, 0);
    }
    take_incoming();
    poll_opening();
    for (auto& st : channels) {
        if (!st->ch) continue;
        if (st->bridge_fd >= 0) {
            pump_bridge(*st, more);
        } else {
            if (send_queued(*st)) more = true;
            pump_reader(*st, more);
            // Reading may have taken in a window adjust and writing may have
            // taken in data: the socket will not say so again.
            if (st->ch && send_queued(*st)) more = true;
            if (st->ch && st->queued_bytes() < kHighWater &&
                (ssh_channel_poll(st->ch, 0) > 0 || ssh_channel_poll(st->ch, 1) > 0)) {
                more = true;
            }
        }
    }
    std::erase_if(channels, [](const auto& st) { return st->ch == nullptr; });
    if (!incoming.empty()) more = true;
    // Reading the channels may have taken in an open's answer.
    poll_opening();
    if (!ssh_is_connected(session) || (ssh_get_status(session) & (SSH_CLOSED | SSH_CLOSED_ERROR))) mark_closed();
}

void SshConnection::Core::loop() {
    auto self = shared_from_this();
    bool more = false;
    for (;;) {
        std::deque<Job> todo;
        bool stopping;
        {
            std::lock_guard g(mutex);
            todo.swap(jobs);
            stopping = stop;
        }
        for (auto& job : todo) job(session);
        // An ended connection has nothing more to do: its socket goes now,
        // not when the last holder lets go of it.
        if (stopping || closed.load()) break;
        // A blocking call may have taken in packets for the channels: look at
        // them now, the socket will not be readable for them again.
        if (!todo.empty() && pumping.load() && !closed.load()) pump(false, more);

        bool live = pumping.load() && !closed.load();
        std::vector<pollfd> fds;
        fds.push_back({wake_fd, POLLIN, 0});
        if (live) {
            fds.push_back({ssh_get_fd(session), POLLIN, 0});
            for (auto& st : channels) {
                if (st->bridge_fd < 0 || !st->ch) continue;
                short ev = 0;
                if (st->bridge_wants_input()) ev |= POLLIN;
                if (!st->to_bridge.empty()) ev |= POLLOUT;
                fds.push_back({st->bridge_fd, ev, 0});
            }
        }
        int timeout = -1;
        auto now = std::chrono::steady_clock::now();
        if (live && config.keepalive_seconds > 0) {
            if (now >= next_keepalive) {
                ssh_send_ignore(session, "");
                next_keepalive = now + std::chrono::seconds(config.keepalive_seconds);
            }
            timeout = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(next_keepalive - now).count()) + 1;
        }
        // Packets the library took in during another call leave the socket
        // quiet: look at open channels again after a short while anyway.
        if (live && !channels.empty() && (timeout < 0 || timeout > 100)) timeout = 100;
        if (more) timeout = 0;
        ::poll(fds.data(), fds.size(), timeout);
        if (fds[0].revents & POLLIN) {
            std::uint64_t v;
            (void)!::read(wake_fd, &v, sizeof v);
        }
        more = false;
        if (pumping.load() && !closed.load()) {
            bool socket_ready = fds.size() > 1 && fds[1].revents != 0;
            pump(socket_ready, more);
        }
    }
    // Stopped or ended: say goodbye, then fail what is still queued and
    // what comes later.
    say_goodbye();
    std::deque<Job> rest;
    {
        std::lock_guard g(mutex);
        stop = true;
        rest.swap(jobs);
    }
    for (auto& job : rest) job(nullptr);
    release();
}

// ---------------------------------------------------------------------------

std::shared_ptr<SshConnection> SshConnection::adopt(int fd, SshClientConfig config) {
    auto core = std::make_shared<Core>();
    core->config = std::move(config);
    core->sock = fd;
    core->lib_sock = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    struct stat st {};
    if (core->lib_sock >= 0 && ::fstat(fd, &st) == 0) {
        core->sock_dev = st.st_dev;
        core->sock_ino = st.st_ino;
    }
    core->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    core->session = ssh_new();
    if (!core->session || core->wake_fd < 0 || core->lib_sock < 0) throw Error("SSH session could not be created");
    ssh_session s = core->session;
    int no = 0;
    std::uint64_t rekey_data = 1ull << 30;
    std::uint32_t rekey_time = 3600;
    ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(s, SSH_OPTIONS_HOST, core->config.host.c_str());
    set_timeout(s, std::chrono::seconds(core->config.blocking_timeout_seconds));
    ssh_options_set(s, SSH_OPTIONS_REKEY_DATA, &rekey_data);
    ssh_options_set(s, SSH_OPTIONS_REKEY_TIME, &rekey_time);
    socket_t sock = core->lib_sock;
    ssh_options_set(s, SSH_OPTIONS_FD, &sock);
    runtime::start_thread("ssh-conn", 4u << 20, [core] { core->loop(); }, true);
    std::shared_ptr<SshConnection> conn(new SshConnection(core));
    core->self = conn;
    return conn;
}

SshConnection::~SshConnection() {
    {
        std::lock_guard g(core_->mutex);
        core_->stop = true;
    }
    core_->wake();
}

asio::awaitable<void> SshConnection::run(std::function<void(Session)> fn, bool abort_on_cancel) {
    auto core = core_;
    // Named, not built inside the co_await: this compiler destroys such
    // temporaries twice.
    auto init = [core, abort_on_cancel](auto handler, std::function<void(Session)> job) {
            using H = decltype(handler);
            auto h = std::make_shared<H>(std::move(handler));
            auto ex = asio::get_associated_executor(*h);
            auto work = std::make_shared<asio::executor_work_guard<decltype(ex)>>(ex);
            auto slot = asio::get_associated_cancellation_slot(*h);
            if (abort_on_cancel && slot.is_connected()) {
                std::weak_ptr<Core> weak = core;
                slot.assign([weak](asio::cancellation_type) {
                    if (auto c = weak.lock()) c->abort();
                });
            }
            core->post([h, work, job = std::move(job)](Session s) {
                std::exception_ptr ep;
                try {
                    if (!s) throw Error("SSH connection closed");
                    job(s);
                } catch (...) {
                    ep = std::current_exception();
                }
                auto ex = work->get_executor();
                asio::post(ex, [h, work, ep]() mutable {
                    asio::get_associated_cancellation_slot(*h).clear();
                    auto handler = std::move(*h);
                    work->reset();
                    std::move(handler)(ep);
                });
            });
        };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(init, asio::use_awaitable,
                                                                                          std::move(fn));
}

asio::awaitable<void> SshConnection::handshake(std::optional<std::chrono::milliseconds> limit) {
    auto core = core_;
    std::function<void(SshConnection::Session)> job = [core, limit](Session s) {
            // The library's time-out bounds its whole connect wait.
            if (limit) set_timeout(s, std::max(*limit, std::chrono::milliseconds(1)));
            int connected = ssh_connect(s);
            if (limit) set_timeout(s, std::chrono::seconds(core->config.blocking_timeout_seconds));
            if (connected != SSH_OK) throw Error(lib_error(s));
            ssh_key key = nullptr;
            if (ssh_get_server_publickey(s, &key) != SSH_OK) throw Error(lib_error(s));
            unsigned char* hash = nullptr;
            std::size_t len = 0;
            int rc = ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len);
            auto type = ssh_key_type(key);
            const char* name = ssh_key_type_to_char(type);
            ssh_key_free(key);
            if (rc != 0) throw Error("SSH host key hash failed");
            std::string b64 = base64_util::encode(std::span<const std::uint8_t>(hash, len));
            ssh_clean_pubkey_hash(&hash);
            while (!b64.empty() && b64.back() == '=') b64.pop_back();
            core->key.algorithm = name ? name : "unknown";
            core->key.sha256 = "SHA256:" + b64;
            core->established = true;
        };
    co_await run(std::move(job), true);
}

const SshHostKey& SshConnection::server_key() const { return core_->key; }

void SshConnection::start_pumping() {
    core_->next_keepalive = std::chrono::steady_clock::now() + std::chrono::seconds(core_->config.keepalive_seconds);
    core_->pumping = true;
    core_->wake();
}

bool SshConnection::is_closed() const {
    if (core_->closed.load()) return true;
    std::lock_guard g(core_->mutex);
    return core_->stop;
}

std::string SshConnection::end_reason() const {
    std::lock_guard g(core_->mutex);
    return core_->end_reason;
}

void SshConnection::on_disconnect(std::function<void(SshDisconnect)> fn) {
    std::lock_guard g(core_->mutex);
    core_->on_disconnect = std::move(fn);
}

void SshConnection::abort() { core_->abort(); }

asio::awaitable<void> SshConnection::disconnect() {
    auto core = core_;
    std::function<void(SshConnection::Session)> job = [core](Session) { core->say_goodbye(); };
    try {
        co_await run(std::move(job));
    } catch (const std::exception&) {
        // A connection that ended meanwhile is as good as disconnected.
        if (!is_closed()) throw;
    }
}

std::size_t SshConnection::open_channels() const { return core_->open_count.load(); }

namespace {

void on_exit_status(ssh_session, ssh_channel, int status, void* user) {
    static_cast<SshChannel::State*>(user)->exit_status = status;
}

}  // namespace

asio::awaitable<std::shared_ptr<SshChannel>> SshConnection::open_session(SessionRequest request) {
    auto core = core_;
    auto st = std::make_shared<SshChannel::State>();
    std::function<void(SshConnection::Session)> job = [core, st, request = std::move(request)](Session s) {
        if (core->closed.load()) throw Error("SSH open channel failed: connection closed");
        ssh_channel ch = ssh_channel_new(s);
        if (!ch) throw Error("SSH open channel failed: " + lib_error(s));
        auto fail = [&](const char* what) {
            std::string text = std::string(what) + lib_error(s);
            ssh_channel_free(ch);
            throw Error(text);
        };
        if (ssh_channel_open_session(ch) != SSH_OK) fail("SSH open channel failed: ");
        if (request.term && ssh_channel_request_pty_size(ch, request.term->c_str(), static_cast<int>(request.cols),
                                                         static_cast<int>(request.rows)) != SSH_OK) {
            fail("SSH request pty failed: ");
        }
        if (request.shell && ssh_channel_request_shell(ch) != SSH_OK) fail("SSH request shell failed: ");
        if (request.subsystem && ssh_channel_request_subsystem(ch, request.subsystem->c_str()) != SSH_OK) {
            fail("SSH request subsystem failed: ");
        }
        st->ch = ch;
        st->callbacks.userdata = st.get();
        st->callbacks.channel_exit_status_function = on_exit_status;
        ssh_callbacks_init(&st->callbacks);
        ssh_set_channel_callbacks(ch, &st->callbacks);
        core->open_count.fetch_add(1);
        core->channels.push_back(st);
    };
    co_await run(std::move(job));
    co_return std::make_shared<SshChannel>(shared_from_this(), st);
}

asio::awaitable<int> SshConnection::open_direct_tcpip_bridge(std::string host, std::uint16_t port,
                                                             std::string originator) {
    auto core = core_;
    auto st = std::make_shared<SshChannel::State>();
    int theirs = -1;
    std::function<void(SshConnection::Session)> job = [&, core, st](Session s) {
        if (core->closed.load()) throw Error("connection closed");
        ssh_channel ch = ssh_channel_new(s);
        if (!ch) throw Error(lib_error(s));
        if (ssh_channel_open_forward(ch, host.c_str(), port, originator.c_str(), 0) != SSH_OK) {
            std::string text = lib_error(s);
            ssh_channel_free(ch);
            throw Error(text);
        }
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            ssh_channel_close(ch);
            ssh_channel_free(ch);
            throw Error("socket pair failed");
        }
        ::fcntl(pair[0], F_SETFL, ::fcntl(pair[0], F_GETFL) | O_NONBLOCK);
        st->ch = ch;
        st->bridge_fd = pair[0];
        theirs = pair[1];
        core->open_count.fetch_add(1);
        core->channels.push_back(st);
    };
    co_await run(std::move(job));
    core->wake();
    co_return theirs;
}

asio::awaitable<std::shared_ptr<SshChannel>> SshConnection::open_direct_tcpip(std::string host, std::uint32_t port,
                                                                            std::string originator,
                                                                            std::uint32_t originator_port) {
    using Done = std::function<void(std::exception_ptr)>;
    auto core = core_;
    auto st = std::make_shared<SshChannel::State>();
    // The await ends when the server has answered the open (Core::poll_opening),
    // not when the request is sent: the owner thread serves the others meanwhile.
    auto init = [core](auto handler, std::shared_ptr<SshChannel::State> st, Core::Opening request) {
        using H = decltype(handler);
        auto h = std::make_shared<H>(std::move(handler));
        auto ex = asio::get_associated_executor(*h);
        auto work = std::make_shared<asio::executor_work_guard<decltype(ex)>>(ex);
        auto fired = std::make_shared<std::atomic<bool>>(false);
        Done done = [h, work, fired](std::exception_ptr ep) {
            if (fired->exchange(true)) return;
            auto ex = work->get_executor();
            asio::post(ex, [h, work, ep]() mutable {
                auto handler = std::move(*h);
                work->reset();
                std::move(handler)(ep);
            });
        };
        core->post([core, st, request = std::move(request), done](Session s) mutable {
            if (!s || core->closed.load()) {
                done(std::make_exception_ptr(Error("connection closed")));
                return;
            }
            request.ch = ssh_channel_new(s);
            if (!request.ch) {
                done(std::make_exception_ptr(Error(lib_error(s))));
                return;
            }
            request.st = st;
            request.done = done;
            core->opening.push_back(std::move(request));
            // The first step sends the open; a quick answer completes it here.
            core->poll_opening();
        });
    };
    Core::Opening request;
    request.host = std::move(host);
    request.port = port;
    request.originator = std::move(originator);
    request.originator_port = originator_port;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(init, asio::use_awaitable,
                                                                                          st, std::move(request));
    core->wake();
    co_return std::make_shared<SshChannel>(shared_from_this(), st);
}

namespace {

// Every message the library does not handle itself; 1 lets the library give
// its default answer (a refusal).
int on_message(ssh_session, ssh_message msg, void* user) {
    auto* core = static_cast<SshConnection::Core*>(user);
    if (ssh_message_type(msg) != SSH_REQUEST_CHANNEL_OPEN ||
        ssh_message_subtype(msg) != SSH_CHANNEL_FORWARDED_TCPIP) {
        return 1;
    }
    SshConnection::ForwardedHandler handler;
    {
        std::lock_guard g(core->mutex);
        handler = core->forwarded;
    }
    auto conn = core->self.lock();
    if (!handler || !conn || core->closed.load()) return 1;
    SshForwardedOpen open;
    const char* address = ssh_message_channel_request_open_destination(msg);
    const char* originator = ssh_message_channel_request_open_originator(msg);
    open.address = address ? address : "";
    open.port = static_cast<std::uint32_t>(ssh_message_channel_request_open_destination_port(msg));
    open.originator = originator ? originator : "";
    open.originator_port = static_cast<std::uint32_t>(ssh_message_channel_request_open_originator_port(msg));
    auto taker = handler(open);
    if (!taker) return 1;
    ssh_channel ch = ssh_message_channel_request_open_reply_accept(msg);
    if (!ch) return 0;
    auto st = std::make_shared<SshChannel::State>();
    st->ch = ch;
    core->open_count.fetch_add(1);
    core->incoming.push_back(st);
    taker(std::make_shared<SshChannel>(std::move(conn), std::move(st)));
    return 0;
}

}  // namespace

void SshConnection::on_forwarded_channel(ForwardedHandler handler) {
    {
        std::lock_guard g(core_->mutex);
        core_->forwarded = std::move(handler);
    }
    auto core = core_;
    core_->post([core](Session s) {
        if (s) ssh_set_message_callback(s, on_message, core.get());
    });
}

// ---------------------------------------------------------------------------

SshChannel::SshChannel(std::shared_ptr<SshConnection> conn, std::shared_ptr<State> state)
    : conn_(std::move(conn)), state_(std::move(state)) {}

SshChannel::~SshChannel() {
    // The owner thread frees the library's channel.
    auto st = state_;
    auto core = conn_->core();
    core->post([core, st](SshConnection::Session s) {
        if (!s) return;
        core->take_incoming();
        auto it = std::find(core->channels.begin(), core->channels.end(), st);
        if (it == core->channels.end()) return;
        core->drop_channel(*st);
        core->channels.erase(it);
    });
}

asio::awaitable<SshChannelEvent> SshChannel::next() {
    for (;;) {
        auto waiter = state_->notify.subscribe();
        bool resume = false;
        {
            std::lock_guard g(state_->mutex);
            if (!state_->events.empty()) {
                SshChannelEvent ev = std::move(state_->events.front());
                state_->events.pop_front();
                bool was_full = state_->queued >= kHighWater;
                state_->queued -= ev.bytes.size();
                resume = was_full && state_->queued < kHighWater;
                if (resume) conn_->core()->wake();
                co_return ev;
            }
        }
        co_await waiter.wait();
    }
}

namespace {

// Returns once fewer than `below` bytes wait to be written. A window that
// stays shut for the connection's time-out ends the wait with an error, as a
// blocking write into it would.
asio::awaitable<void> wait_for_room(std::shared_ptr<SshChannel::State> st, std::chrono::seconds limit,
                                    std::size_t below) {
    for (;;) {
        auto waiter = st->room.subscribe();
        std::uint64_t progress = 0;
        {
            std::lock_guard g(st->mutex);
            if (st->write_error) throw Error(*st->write_error);
            if (st->finished) throw Error("channel closed");
            if (st->unsent < below) co_return;
            progress = st->sent_total;
        }
        if (!co_await waiter.wait_for(limit)) {
            std::lock_guard g(st->mutex);
            if (st->sent_total == progress && st->unsent >= below) {
                // What this write held back would leave a gap: the stream is broken.
                st->write_error = "channel write incomplete";
                throw Error(*st->write_error);
            }
        }
    }
}

std::chrono::seconds write_limit(const SshConnection::Core& core) {
    return std::chrono::seconds(std::max(1L, core.config.blocking_timeout_seconds));
}

}  // namespace

asio::awaitable<void> SshChannel::write(std::string bytes) {
    // Queued for the owner thread: a writer waits only while much is queued.
    auto st = state_;
    auto core = conn_->core();
    auto room = wait_for_room(st, write_limit(*core), kHighWater);
    co_await std::move(room);
    bool wake = false;
    {
        std::lock_guard g(st->mutex);
        if (st->write_error) throw Error(*st->write_error);
        if (st->finished) throw Error("channel closed");
        wake = st->unsent == 0;
        st->unsent += bytes.size();
        if (st->outgoing.empty()) {
            st->outgoing = std::move(bytes);
        } else {
            st->outgoing += bytes;
        }
    }
    if (wake) core->wake();
}

asio::awaitable<void> SshChannel::send_eof() {
    // Once everything written before has gone out, so that a close that
    // follows loses nothing.
    auto st = state_;
    auto core = conn_->core();
    auto drained = wait_for_room(st, write_limit(*core), 1);
    co_await std::move(drained);
    std::function<void(SshConnection::Session)> job = [st, core](SshConnection::Session) {
        if (!st->ch) throw Error("channel closed");
        // A write queued meanwhile still goes first.
        st->eof_after_writes = true;
        core->send_queued(*st);
        std::lock_guard g(st->mutex);
        if (st->write_error) throw Error(*st->write_error);
    };
    co_await conn_->run(std::move(job));
}

asio::awaitable<void> SshChannel::window_change(std::uint32_t cols, std::uint32_t rows) {
    auto st = state_;
    std::function<void(SshConnection::Session)> job = [st, cols, rows](SshConnection::Session s) {
        if (!st->ch) throw Error("channel closed");
        if (ssh_channel_change_pty_size(st->ch, static_cast<int>(cols), static_cast<int>(rows)) == SSH_ERROR) {
            throw Error(lib_error(s));
        }
    };
    co_await conn_->run(std::move(job));
}

asio::awaitable<void> SshChannel::request_exec(std::string command) {
    auto st = state_;
    std::function<void(SshConnection::Session)> job = [st, command = std::move(command)](SshConnection::Session s) {
        if (!st->ch) throw Error("channel closed");
        if (ssh_channel_request_exec(st->ch, command.c_str()) != SSH_OK) throw Error(lib_error(s));
    };
    co_await conn_->run(std::move(job));
}

asio::awaitable<void> SshChannel::request_subsystem(std::string name) {
    auto st = state_;
    std::function<void(SshConnection::Session)> job = [st, name = std::move(name)](SshConnection::Session s) {
        if (!st->ch) throw Error("channel closed");
        if (ssh_channel_request_subsystem(st->ch, name.c_str()) != SSH_OK) {
            throw Error("SSH request subsystem failed: " + lib_error(s));
        }
    };
    co_await conn_->run(std::move(job));
}

asio::awaitable<void> SshChannel::close() {
    auto st = state_;
    auto core = conn_->core();
    std::function<void(SshConnection::Session)> job = [core, st](SshConnection::Session) {
        core->take_incoming();
        auto it = std::find(core->channels.begin(), core->channels.end(), st);
        // What the window takes of the queue still goes out before the close.
        if (st->ch) core->send_queued(*st);
        core->drop_channel(*st);
        if (it != core->channels.end()) core->channels.erase(it);
    };
    co_await conn_->run(std::move(job));
}

}  // namespace velmora
