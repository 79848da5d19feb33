#include "platform/module/shell/client_shell_pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <pty.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "base/runtime.hpp"
#include "base/sync.hpp"
#include "base/task_hub.hpp"
#include "core/channel_put.hpp"
#include "core/error.hpp"
#include "core/json/format.hpp"
#include "core/race.hpp"
#include "platform/module/shell/child_process.hpp"
#include "sandbox/sandbox.hpp"

namespace asio = boost::asio;
using namespace velmora::race_ops;

namespace velmora {

namespace {

using ec_t = boost::system::error_code;

// Everything the dispatcher waits for comes through one channel, so that no
// message can be lost to a wait that lost a race.
struct PtyMsg {
    enum class Kind { Event, Exit, Stop, Tick } kind = Kind::Event;
    RespEventShell event;
    std::optional<std::int32_t> code;  // Exit
    std::uint64_t tick = 0;            // Tick
};
using PtyChannel = asio::experimental::concurrent_channel<void(ec_t, PtyMsg)>;

// Events the reader may hold back while the dispatcher is busy; beyond this
// the reader waits and the kernel's PTY buffer holds the shell.
constexpr std::size_t kQueueDepth = 128;
// Room beyond the reader's share for the exit, the stop and one tick.
constexpr std::size_t kChannelDepth = kQueueDepth + 3;

// Whose turn it is to read the terminal and hand output to the sink: the
// reader's and the dispatcher's, or a typed key's writer's, which takes a
// turn only when nothing read before is still on its way (see EchoWatch);
// the other two wait until it gives the turn back.
struct EchoTurn {
    using Turn = asio::experimental::concurrent_channel<void(ec_t)>;
    std::mutex mutex;
    bool closed = false;
    bool reading = false;         // the reader reads, or has ended
    bool dispatching = true;      // the dispatcher hands on an event (Opened first), or has ended
    std::size_t undelivered = 0;  // events handed on and not yet given to the sink
    bool echo_taken = false;      // a writer hands an echo to the sink
    bool reader_waits = false;
    bool dispatcher_waits = false;
    // The reader waits on an epoll of its own that holds the terminal
    // one-shot, armed only while it waits and no writer watches for an echo:
    // a typed key's echo, which the writer reads, then wakes no other thread
    // (the kernel's worker passing it on would pay that wake-up first).
    int reader_watch = -1;  // -1 once the reader has ended
    int reader_fd = -1;
    // The reader's wait, touched on the terminal's thread alone.
    asio::posix::stream_descriptor* reader_wait = nullptr;
    bool reader_wants = false;  // the reader waits for output
    int watchers = 0;           // writers watching for an echo
    // On the process's context, not the terminal's: a writer may hold the
    // turns past the terminal's end.
    Turn reader_turn{runtime::io().get_executor(), 1};
    Turn dispatcher_turn{runtime::io().get_executor(), 1};

    // Waits while an echo is handed on, then takes the turn (`mine`).
    // Closing ends the wait too.
    asio::awaitable<void> wait_turn(bool EchoTurn::*mine, bool EchoTurn::*waits, Turn& turn) {
        for (;;) {
            bool got;
            {
                std::lock_guard lock(mutex);
                got = !echo_taken;
                if (got) this->*mine = true;
                else this->*waits = true;
            }
            if (got) co_return;
            auto [ec] = co_await turn.async_receive(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
        }
    }
    void end_turn(bool EchoTurn::*mine) {
        std::lock_guard lock(mutex);
        this->*mine = false;
    }
    void handed_on() {
        std::lock_guard lock(mutex);
        ++undelivered;
    }
    void delivered(std::size_t events) {
        std::lock_guard lock(mutex);
        undelivered -= events;
    }
    // The writer's turn, only while nobody else has output in hand.
    bool take_echo() {
        std::lock_guard lock(mutex);
        if (closed || echo_taken || reading || dispatching || undelivered > 0) return false;
        echo_taken = true;
        return true;
    }
    // Wakes under the lock: once the turns are closed, a waiter's context
    // may be gone.
    void give_echo_back() {
        std::lock_guard lock(mutex);
        echo_taken = false;
        if (closed) return;
        if (std::exchange(reader_waits, false)) channel_wake(reader_turn);
        if (std::exchange(dispatcher_waits, false)) channel_wake(dispatcher_turn);
    }

    void arm_locked(bool on) {
        if (reader_watch < 0) return;
        epoll_event ev{};
        ev.events = on ? EPOLLIN | EPOLLONESHOT : 0;
        ::epoll_ctl(reader_watch, EPOLL_CTL_MOD, reader_fd, &ev);
    }
    // The reader, before each wait: false once the turns are closed.
    bool reader_waits_for_output() {
        std::lock_guard lock(mutex);
        if (closed) return false;
        reader_wants = true;
        if (watchers == 0) arm_locked(true);
        return true;
    }
    // On the terminal's thread, once the turns are closed: the reader's
    // wait ends, and it begins no other.
    void give_reader_up() {
        std::lock_guard lock(mutex);
        if (reader_wait) reader_wait->cancel();
    }
    void reader_woke() {
        std::lock_guard lock(mutex);
        reader_wants = false;
    }
    // A writer about to watch for its echo, before the key is written.
    void hold_reader() {
        std::lock_guard lock(mutex);
        if (watchers++ == 0) arm_locked(false);
    }
    // Output that came meanwhile and was not taken wakes the reader now.
    void release_reader() {
        std::lock_guard lock(mutex);
        if (--watchers == 0 && reader_wants) arm_locked(true);
    }
    // Before the reader's descriptors close.
    void reader_gone() {
        std::lock_guard lock(mutex);
        reader_watch = -1;
        reader_fd = -1;
        reader_wait = nullptr;
    }

    void close() {
        std::lock_guard lock(mutex);
        closed = true;
        reader_turn.close();
        dispatcher_turn.close();
    }
};

// The reader's share of the channel: one credit per event in flight. The
// reader waits for a credit (the kernel's PTY buffer then holds the shell),
// always as a task on the terminal's thread: a pool thread without one hands
// the reading back. The dispatcher gives one back per event it took.
struct ReaderGate {
    // The channels are on the process's context, not the terminal's: the
    // pool thread's hold on the gate may outlast the terminal's io_context,
    // and a channel must not outlive the context it was made on.
    ReaderGate() : freed(runtime::io().get_executor(), 1), bulk_done(runtime::io().get_executor(), 1) {}
    std::mutex mutex;
    std::condition_variable cv;
    std::size_t credits = kQueueDepth;
    bool closed = false;
    bool bulk_running = false;  // a pool thread reads the terminal
    int bulk_end = 0;           // how its reading ended (see read_bulk)
    asio::experimental::concurrent_channel<void(ec_t)> freed;
    asio::experimental::concurrent_channel<void(ec_t)> bulk_done;
    std::shared_ptr<EchoTurn> turn = std::make_shared<EchoTurn>();
    bool try_take() {
        std::lock_guard lock(mutex);
        if (closed || credits == 0) return false;
        --credits;
        return true;
    }
    // False once the gate is closed.
    asio::awaitable<bool> take() {
        while (!try_take()) {
            auto [ec] = co_await freed.async_receive(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return false;
        }
        co_return true;
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            ++credits;
        }
        cv.notify_one();
        channel_wake(freed);
    }
    // Closes the gate and waits until no pool thread reads the terminal;
    // the reader task's waits on it end then.
    void close() {
        {
            std::unique_lock lock(mutex);
            closed = true;
            cv.notify_all();
            cv.wait(lock, [&] { return !bulk_running; });
        }
        freed.close();
        bulk_done.close();
        turn->close();
    }
};

// Output already waiting in the terminal is read on into one event up to
// this; events queued behind a busy dispatcher are joined up to the merge
// limit, which stays under what one socket event of the default payload
// limit carries at four characters a byte (about 244 KiB): a larger join
// went out as a full event and a small one, halving the events' mean size.
constexpr std::size_t kReadLimit = 64 * 1024;
// A read this large means bulk output: a pool thread then reads on while the
// terminal's thread sends, until the terminal has been quiet for a moment.
constexpr std::size_t kBulkRead = 2048;
constexpr int kBulkQuietMs = 20;
constexpr std::size_t kMergeLimit = 240 * 1024;
// After the shell exits, output still in flight is delivered before the exit
// event; a process that keeps the terminal open gets this long of silence.
constexpr auto kExitDrainIdle = std::chrono::milliseconds(200);
// How long the end of output waits for the exit before it is reported alone.
constexpr auto kClosedHold = std::chrono::milliseconds(1000);
constexpr auto kCloseLimit = std::chrono::seconds(2);
// How long a closed terminal's shell has after SIGHUP (to save its history
// and run its EXIT trap) before its group is killed.
constexpr auto kHangupGrace = std::chrono::milliseconds(1000);
// Input the PTY has not taken yet; a terminal whose program reads nothing
// refuses input beyond this instead of holding its caller.
constexpr std::size_t kInputLimit = 4u << 20;

std::string errno_text() { return std::strerror(errno); }

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

bool is_reader_end(const RespEventShell& ev) {
    return std::holds_alternative<RespEventShell::Closed>(ev.kind) ||
           std::holds_alternative<RespEventShell::Text>(ev.kind);
}

// The write end of the PTY and the input it has not taken yet. Writes never
// wait for the shell: what the PTY cannot take at once is queued and pumped
// by a task, so a close is never held up by input.
struct PtyInput {
    std::mutex mutex;
    int fd = -1;  // -1 once closed
    std::string pending;
    std::size_t taken = 0;  // bytes of `pending` the PTY has taken
    bool pumping = false;
    ~PtyInput() { close_fd(fd); }

    std::size_t queued() const { return pending.size() - taken; }
    void queue(const std::string& bytes) {
        // The taken front is dropped now and then, not on every write.
        if (taken > pending.size() / 2) {
            pending.erase(0, taken);
            taken = 0;
        }
        pending += bytes;
    }
    void clear() {
        pending.clear();
        taken = 0;
    }
    // Writes from `pending` what the PTY takes now; false on a write error.
    bool flush_locked() {
        while (queued() > 0) {
            ssize_t n = ::write(fd, pending.data() + taken, queued());
            if (n > 0) {
                taken += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            return n < 0 && errno == EAGAIN;
        }
        clear();
        return true;
    }
    void close() {
        std::lock_guard lock(mutex);
        close_fd(fd);
        clear();
    }
};

// Feeds queued input to the PTY as it makes room.
asio::awaitable<void> pty_input_pump(std::shared_ptr<PtyInput> input) {
    int watch_fd;
    {
        std::lock_guard lock(input->mutex);
        watch_fd = input->fd >= 0 ? ::fcntl(input->fd, F_DUPFD_CLOEXEC, 0) : -1;
        if (watch_fd < 0) {
            input->clear();
            input->pumping = false;
            co_return;
        }
    }
    asio::posix::stream_descriptor room(co_await asio::this_coro::executor, watch_fd);
    for (;;) {
        auto [ec] = co_await room.async_wait(asio::posix::stream_descriptor::wait_write,
                                             asio::as_tuple(asio::use_awaitable));
        std::lock_guard lock(input->mutex);
        bool ok = !ec && input->fd >= 0 && input->flush_locked();
        if (!ok) {
            if (input->fd >= 0 && !ec) spdlog::warn("[shell] 终端输入写入失败: {}", errno_text());
            input->clear();
        }
        if (input->queued() == 0) {
            input->pumping = false;
            co_return;
        }
    }
}

// A typed key is answered by its echo within a few hundred microseconds, and
// waking a sleeping thread for the echo costs a good part of that again. The
// thread that wrote a small input, awake already, polls the terminal for the
// answer for a bounded time and hands it to the sink itself, when nothing
// read before is still on its way (the reader and the dispatcher wait for it
// meanwhile, so output keeps its order). A terminal whose program did not
// answer the last key in time is not polled for until it answers quickly
// again: idle terminals and programs that do not echo cost nothing. Polling
// pays only while the machine has a CPU to spare: when the thread had to give
// its CPU away meanwhile more often than to the shell and the kernel's
// workers passing the key on and the echo back, there is none, and it rests
// for a while. The writer's other work (its connection's, say) waits at most
// the polling's bound.
constexpr std::size_t kEchoInput = 64;
constexpr std::size_t kEchoRead = 4096;
constexpr auto kEchoPoll = std::chrono::microseconds(300);
constexpr auto kEchoRest = std::chrono::seconds(1);
constexpr long kEchoCrowded = 3;

struct EchoWatch {
    int fd = -1;  // a duplicate of the master of its own
    // Watches `fd` (edge-triggered), never waited on: polling it takes none
    // of the terminal's locks, which FIONREAD takes against the kernel's
    // worker passing the echo on, and a poll of the terminal itself waits
    // for that worker.
    int watch = -1;
    // Set before the terminal is handed out. The sink is the dispatcher's:
    // it goes when the dispatcher ends.
    std::shared_ptr<EchoTurn> turn;
    std::weak_ptr<ShellEventSink> sink;
    std::atomic<std::int64_t> written{0};  // steady clock of the last small write (ns)
    std::atomic<bool> answers{true};  // the last small write was answered in time
    std::atomic<std::int64_t> rest_until{0};  // no polling before this (ns)
    ~EchoWatch() {
        close_fd(fd);
        close_fd(watch);
    }
    void open(int master) {
        fd = ::fcntl(master, F_DUPFD_CLOEXEC, 0);
        watch = fd >= 0 ? ::epoll_create1(EPOLL_CLOEXEC) : -1;
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLET;
        if (watch >= 0 && ::epoll_ctl(watch, EPOLL_CTL_ADD, fd, &ev) != 0) close_fd(watch);
    }
    bool ready() const { return watch >= 0; }
    // Output is there since the last look.
    bool output_came() const {
        epoll_event ev{};
        return ::epoll_wait(watch, &ev, 1, 0) > 0;
    }

    static std::int64_t now_ns() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    // Output was read: an answer in time keeps the polling on.
    void saw_output() {
        auto since = now_ns() - written.load(std::memory_order_relaxed);
        if (since < std::chrono::nanoseconds(kEchoPoll).count()) answers.store(true, std::memory_order_relaxed);
    }
    // Polls until the PTY has output or the time is up. Each turn yields, so
    // that a shell waiting for this CPU gets it at once.
    bool await_answer() {
        const auto given_away = involuntary_switches();
        bool ready = false;
        for (;;) {
            ready = output_came();
            if (ready) break;
            auto since = now_ns() - written.load(std::memory_order_relaxed);
            if (since >= std::chrono::nanoseconds(kEchoPoll).count()) break;
            ::sched_yield();
        }
        if (!ready) answers.store(false, std::memory_order_relaxed);
        if (involuntary_switches() - given_away > kEchoCrowded)
            rest_until.store(now_ns() + std::chrono::nanoseconds(kEchoRest).count(), std::memory_order_relaxed);
        return ready;
    }
    static long involuntary_switches() {
        rusage usage{};
        return ::getrusage(RUSAGE_THREAD, &usage) == 0 ? usage.ru_nivcsw : 0;
    }
    // Whether a small write now is watched for its answer.
    bool watches() const {
        return answers.load(std::memory_order_relaxed) && now_ns() >= rest_until.load(std::memory_order_relaxed);
    }
    // On the writer's thread, after a small write the PTY took whole.
    static asio::awaitable<void> answer_here(std::shared_ptr<EchoWatch> self, bool watch) {
        self->written.store(now_ns(), std::memory_order_relaxed);
        if (!watch || !self->await_answer() || !self->turn->take_echo()) co_return;
        auto sink = self->sink.lock();
        struct GiveBack {
            EchoTurn& turn;
            ~GiveBack() { turn.give_echo_back(); }
        } give_back{*self->turn};
        char read_buffer[kEchoRead];
        ssize_t n;
        do {
            n = ::read(self->fd, read_buffer, sizeof read_buffer);
        } while (n < 0 && errno == EINTR);
        // The end of output and errors are the reader's to see and tell.
        if (n <= 0 || !sink) co_return;
        self->saw_output();
        RespEventShell ev{RespEventShell::Output{std::string(read_buffer, static_cast<std::size_t>(n))}};
        try {
            co_await (*sink)(std::move(ev));
        } catch (...) {
        }
    }
};

}  // namespace

struct ClientShellPty::Session {
    Session()
        : io(std::make_shared<asio::io_context>(1)),
          channel(std::make_shared<PtyChannel>(runtime::io().get_executor(), kChannelDepth)),
          gate(std::make_shared<ReaderGate>()) {}
    ~Session() {
        stop_reader();
        close_fd(master);
    }

    // Ends the terminal's thread. Its context is never let go while a task
    // on it still waits for work of another context (the dispatcher in the
    // sink, behind a recording held up by the database, say), which writes
    // into it when it ends: the reader is given up and the channel closed,
    // and the thread runs until nothing is left, then lets the context go.
    void stop_reader() {
        if (!io) return;
        if (stopped.exchange(true)) return;
        // A pool thread reading the terminal leaves first: it uses the
        // descriptor the reader task owns.
        gate->close();
        channel->close();
        asio::post(*io, [turn = gate->turn] { turn->give_reader_up(); });
        if (reader.joinable()) reader.detach();
        gate.reset();
        io.reset();
    }

    AsyncMutex master_mutex;
    int master = -1;
    std::shared_ptr<PtyInput> input = std::make_shared<PtyInput>();
    std::shared_ptr<EchoWatch> echo = std::make_shared<EchoWatch>();
    std::shared_ptr<ChildProcess> child;
    std::mutex killer_mutex;
    bool killer_taken = false;
    std::mutex stop_mutex;
    bool stop_sent = false;
    // The thread "pty-reader" runs this: the terminal's reads and the
    // dispatcher, so that output reaches the sink with no hand-off between
    // threads.
    std::shared_ptr<asio::io_context> io;
    std::shared_ptr<PtyChannel> channel;
    std::shared_ptr<ReaderGate> gate;
    std::thread reader;
    std::atomic<bool> stopped{false};
    CancelToken dispatcher_done;
    TaskGroup tasks;
    std::optional<pid_t> pid;
};

struct ClientShellPty::State {
    std::atomic<bool> opened{false};
    AsyncMutex session_mutex;
    std::shared_ptr<Session> session;
    AsyncMutex context_mutex;
    std::shared_ptr<ShellContext> context;
    std::atomic<pid_t> pid{0};
    // The open session for synchronous probes; the shared copy keeps its master open.
    mutable std::mutex probe_mutex;
    std::weak_ptr<Session> probe;
    std::atomic<bool> hide_data_dir{false};
};

ClientShellPty::ClientShellPty() : state_(std::make_shared<State>()) {}

void ClientShellPty::hide_data_dir() { state_->hide_data_dir = true; }
ClientShellPty::~ClientShellPty() = default;

std::optional<pid_t> ClientShellPty::pid() const {
    auto p = state_->pid.load();
    return p > 0 ? std::optional<pid_t>(p) : std::nullopt;
}

std::optional<bool> ClientShellPty::hides_input() const {
    std::shared_ptr<Session> session;
    {
        std::lock_guard probe(state_->probe_mutex);
        session = state_->probe.lock();
    }
    if (!session || session->master < 0) return std::nullopt;
    termios t{};
    if (::tcgetattr(session->master, &t) != 0) return std::nullopt;
    // Line editors (readline, full-screen programs) turn echo off too, but in
    // raw mode: only a line-mode read without echo is a password prompt.
    return (t.c_lflag & ECHO) == 0 && (t.c_lflag & ICANON) != 0;
}

ExecCommand ClientShellPty::build_exec_command(const ConfigShell& config, const std::string& command) {
    return one_command(config, command, "shell.exe is required!");
}

namespace {

// Reads what the terminal has now into `buffer` (up to kReadLimit): the
// count, and in `err` the end (EIO) or a read error.
std::size_t read_available(int fd, char* buffer, int& err) {
    std::size_t have = 0;
    err = 0;
    while (have < kReadLimit) {
        auto n = ::read(fd, buffer + have, kReadLimit - have);
        if (n > 0) {
            have += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) err = errno;
        // Linux reports the hang-up of the last slave as EIO: the end of output.
        if (n == 0) err = EIO;
        break;
    }
    return have;
}

bool hand_on(PtyChannel& channel, ReaderGate& gate, RespEventShell ev) {
    PtyMsg msg;
    msg.event = std::move(ev);
    gate.turn->handed_on();
    if (channel.try_send(ec_t{}, std::move(msg))) return true;
    gate.turn->delivered(1);
    return false;
}

RespEventShell reader_end(int err) {
    if (err == EIO) return RespEventShell{RespEventShell::Closed{}};
    return RespEventShell{RespEventShell::Text{std::strerror(err)}};
}

// How bulk reading on a pool thread ended: the terminal went quiet or the
// dispatcher fell behind (the terminal's thread reads on), the reader is
// done, or a read saw the end (its errno) with no credit left to say so.
constexpr int kBulkHandBack = 0;
constexpr int kBulkDone = -1;

// Bulk output on a pool thread: reads and hands on while the terminal's
// thread sends, never waiting for a credit, so that terminals in bulk output
// cannot hold the pool between them.
int read_bulk(int fd, PtyChannel& channel, ReaderGate& gate, char* buffer) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        if (!gate.try_take()) return kBulkHandBack;
        int ready;
        do {
            ready = ::poll(&p, 1, kBulkQuietMs);
        } while (ready < 0 && errno == EINTR);
        if (ready == 0) {
            gate.release();
            return kBulkHandBack;
        }
        int err = ready < 0 ? errno : 0;
        std::size_t have = ready > 0 ? read_available(fd, buffer, err) : 0;
        if (have > 0) {
            if (!hand_on(channel, gate, RespEventShell{RespEventShell::Output{std::string(buffer, have)}}))
                return kBulkDone;
            if (err == 0) continue;
            if (!gate.try_take()) return err;
        }
        hand_on(channel, gate, reader_end(err));
        return kBulkDone;
    }
}

// Reads the PTY until its end, handing chunks on in order. Typed echoes are
// read on the terminal's own thread, beside the dispatcher, so that they
// reach the sink with no hand-off between threads; bulk output is read on a
// pool thread, so that reading overlaps sending. When the dispatcher falls
// behind, the reader waits; nothing read is ever dropped.
asio::awaitable<void> pty_reader(int fd, std::shared_ptr<PtyChannel> channel, std::shared_ptr<ReaderGate> gate,
                                 std::shared_ptr<EchoWatch> echo) {
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } terminal{fd};
    int watch_fd = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event disarmed{};
    if (watch_fd >= 0 && ::epoll_ctl(watch_fd, EPOLL_CTL_ADD, fd, &disarmed) != 0) close_fd(watch_fd);
    if (watch_fd < 0) {
        auto text = errno_text();
        if (co_await gate->take()) hand_on(*channel, *gate, RespEventShell{RespEventShell::Text{std::move(text)}});
        co_return;
    }
    asio::posix::stream_descriptor watch(co_await asio::this_coro::executor, watch_fd);
    // Writers stop arming the watch before it closes.
    struct Gone {
        std::shared_ptr<EchoTurn> turn;
        ~Gone() { turn->reader_gone(); }
    } gone{gate->turn};
    {
        std::lock_guard lock(gate->turn->mutex);
        gate->turn->reader_watch = watch_fd;
        gate->turn->reader_fd = fd;
        gate->turn->reader_wait = &watch;
    }
    auto buffer = std::make_unique<char[]>(kReadLimit);
    for (;;) {
        if (!gate->turn->reader_waits_for_output()) co_return;
        auto [ec] = co_await watch.async_wait(asio::posix::stream_descriptor::wait_read,
                                              asio::as_tuple(asio::use_awaitable));
        // The one-shot's event is taken, so that the next arming is seen.
        epoll_event fired{};
        if (!ec) ::epoll_wait(watch_fd, &fired, 1, 0);
        gate->turn->reader_woke();
        if (ec) {
            bool ok = co_await gate->take();
            if (ok) hand_on(*channel, *gate, RespEventShell{RespEventShell::Text{ec.message()}});
            co_return;
        }
        // A reader that has ended keeps its turn: no echo is read after the end.
        co_await gate->turn->wait_turn(&EchoTurn::reading, &EchoTurn::reader_waits, gate->turn->reader_turn);
        int err = 0;
        std::size_t have = read_available(fd, buffer.get(), err);
        // (No temporaries live across these awaits: GCC 12 destroys them twice.)
        if (have > 0) {
            echo->saw_output();
            bool ok = co_await gate->take();
            if (!ok || !hand_on(*channel, *gate, RespEventShell{RespEventShell::Output{std::string(buffer.get(), have)}}))
                co_return;
        }
        if (err != 0) {
            bool ok = co_await gate->take();
            if (ok) hand_on(*channel, *gate, reader_end(err));
            co_return;
        }
        if (have < kBulkRead) {
            gate->turn->end_turn(&EchoTurn::reading);
            // The dispatcher hands the chunk on first: watching the terminal
            // again costs a system call that a typed echo need not wait for.
            if (have > 0) co_await asio::post(watch.get_executor(), asio::use_awaitable);
            continue;
        }
        {
            std::lock_guard lock(gate->mutex);
            if (gate->closed) co_return;
            gate->bulk_running = true;
        }
        // The pool thread says when it is done through the gate, which
        // may outlive the terminal's io_context.
        runtime::post_blocking([fd, channel, gate, buf = buffer.get()] {
            int end = read_bulk(fd, *channel, *gate, buf);
            std::lock_guard lock(gate->mutex);
            gate->bulk_running = false;
            gate->bulk_end = end;
            gate->cv.notify_all();
            if (!gate->closed) channel_wake(gate->bulk_done);
        });
        co_await gate->bulk_done.async_receive(asio::as_tuple(asio::use_awaitable));
        int end;
        {
            std::lock_guard lock(gate->mutex);
            if (gate->closed) co_return;
            end = gate->bulk_end;
        }
        if (end == kBulkDone) co_return;
        if (end != kBulkHandBack) {
            bool ok = co_await gate->take();
            if (ok) hand_on(*channel, *gate, reader_end(end));
            co_return;
        }
        gate->turn->end_turn(&EchoTurn::reading);
    }
}

// Waits for the shell's exit without holding a thread (a pidfd becomes readable).
asio::awaitable<void> pty_wait(std::shared_ptr<ChildProcess> child, std::shared_ptr<PtyChannel> channel) {
    std::optional<std::int32_t> code;
    try {
        co_await child->async_wait_exit(co_await asio::this_coro::executor);
        code = child->reap();
    } catch (const std::exception&) {
        code.reset();
    }
    if (code && *code < 0) code.reset();
    PtyMsg msg;
    msg.kind = PtyMsg::Kind::Exit;
    msg.code = code;
    channel->try_send(ec_t{}, std::move(msg));
}

asio::awaitable<void> deliver(const ShellEventSink& sink, RespEventShell ev) {
    try {
        co_await sink(std::move(ev));
    } catch (...) {
    }
}

asio::awaitable<void> dispatch(std::shared_ptr<ShellEventSink> sink_held, std::shared_ptr<PtyChannel> channel,
                               std::shared_ptr<ReaderGate> gate, CancelToken done) {
    // An ended dispatcher keeps its turn: no echo is handed on after the end.
    struct Done {
        CancelToken token;
        EchoTurn& turn;
        ~Done() {
            {
                std::lock_guard lock(turn.mutex);
                turn.dispatching = true;
            }
            token.cancel();
        }
    } mark{done, *gate->turn};
    const auto& sink = *sink_held;
    const auto tok = asio::as_tuple(asio::use_awaitable);
    auto ex = co_await asio::this_coro::executor;
    {
        RespEventShell ev_out{RespEventShell::Opened{}};
        co_await deliver(sink, std::move(ev_out));
    }

    bool reader_done = false;
    bool closed_held = false;  // the end of output, waiting for the exit
    std::optional<std::optional<std::int32_t>> exited;
    std::uint64_t tick = 0;
    asio::steady_timer timer(ex);
    auto arm = [&](std::chrono::milliseconds after) {
        timer.expires_after(after);
        timer.async_wait([channel, t = ++tick](ec_t ec) {
            if (ec) return;
            PtyMsg msg;
            msg.kind = PtyMsg::Kind::Tick;
            msg.tick = t;
            channel->try_send(ec_t{}, std::move(msg));
        });
    };

    // A message taken while joining output, to be handled next.
    std::optional<PtyMsg> held;
    auto try_take = [&]() -> std::optional<PtyMsg> {
        std::optional<PtyMsg> got;
        channel->try_receive([&](ec_t ec, PtyMsg m) {
            if (!ec) got = std::move(m);
        });
        return got;
    };
    for (;;) {
        if (exited && reader_done) break;
        PtyMsg msg;
        if (held) {
            msg = std::move(*held);
            held.reset();
        } else if (auto got = try_take()) {
            msg = std::move(*got);
        } else {
            gate->turn->end_turn(&EchoTurn::dispatching);
            auto [ec, m] = co_await channel->async_receive(tok);
            if (ec) co_return;
            msg = std::move(m);
            co_await gate->turn->wait_turn(&EchoTurn::dispatching, &EchoTurn::dispatcher_waits,
                                           gate->turn->dispatcher_turn);
        }
        switch (msg.kind) {
            case PtyMsg::Kind::Stop:
                timer.cancel();
                {
                    RespEventShell ev_out{RespEventShell::Closed{}};
                    co_await deliver(sink, std::move(ev_out));
                }
                co_return;
            case PtyMsg::Kind::Exit:
                // Output still on its way comes before the exit; a process that
                // keeps the terminal open gets a moment of silence, no more.
                exited = msg.code;
                if (!reader_done) arm(kExitDrainIdle);
                break;
            case PtyMsg::Kind::Tick:
                if (msg.tick != tick) break;
                if (exited) {
                    reader_done = true;
                } else if (closed_held) {
                    // Output ended but the shell lives on: say so now.
                    closed_held = false;
                    {
                        RespEventShell ev_out{RespEventShell::Closed{}};
                        co_await deliver(sink, std::move(ev_out));
                    }
                }
                break;
            case PtyMsg::Kind::Event: {
                gate->release();
                std::size_t events = 1;
                if (std::holds_alternative<RespEventShell::Closed>(msg.event.kind)) {
                    gate->turn->delivered(events);
                    // The exit follows the end of output at once: the exit alone
                    // then ends the session, with its code.
                    reader_done = true;
                    if (!exited) {
                        closed_held = true;
                        arm(kClosedHold);
                    }
                    break;
                }
                reader_done = reader_done || is_reader_end(msg.event);
                if (auto* out = std::get_if<RespEventShell::Output>(&msg.event.kind)) {
                    // Output the reader queued meanwhile goes with this event, in order.
                    while (out->bytes.size() < kMergeLimit) {
                        auto next = try_take();
                        if (!next) break;
                        auto* more = next->kind == PtyMsg::Kind::Event
                                         ? std::get_if<RespEventShell::Output>(&next->event.kind)
                                         : nullptr;
                        // One that would pass the limit starts the next event.
                        if (!more || out->bytes.size() + more->bytes.size() > kMergeLimit) {
                            held = std::move(next);
                            break;
                        }
                        gate->release();
                        ++events;
                        out->bytes += more->bytes;
                    }
                }
                co_await deliver(sink, std::move(msg.event));
                gate->turn->delivered(events);
                if (exited && !reader_done) arm(kExitDrainIdle);
                break;
            }
        }
    }
    timer.cancel();
    {
        RespEventShell ev_out{RespEventShell::Exit{*exited}};
        co_await deliver(sink, std::move(ev_out));
    }
}

}  // namespace

asio::awaitable<void> ClientShellPty::open(std::shared_ptr<ShellContext> context, ShellEventSink sink) {
    ExecCommand cmd;
    std::string shell_id;
    {
        auto cfg = context->config.read();
        if (!cfg->shell_descr.exe) throw Error("shell.exe is required!");
        cmd.program = *cfg->shell_descr.exe;
        cmd.args = cfg->shell_descr.args;
        init_command(*cfg, cmd);
        shell_id = cfg->shell_descr.shell_id;
    }
    co_await open_exec(std::move(context), std::move(cmd), std::move(shell_id), std::move(sink));
}

asio::awaitable<void> ClientShellPty::open_command(std::shared_ptr<ShellContext> context, std::string command,
                                                   ShellEventSink sink) {
    ExecCommand cmd;
    std::string shell_id;
    {
        auto cfg = context->config.read();
        cmd = build_exec_command(*cfg, command);
        shell_id = cfg->shell_descr.shell_id;
    }
    co_await open_exec(std::move(context), std::move(cmd), std::move(shell_id), std::move(sink));
}

asio::awaitable<void> ClientShellPty::open_exec(std::shared_ptr<ShellContext> context, ExecCommand cmd,
                                                std::string shell_id, ShellEventSink sink) {
    if (state_->opened.exchange(true)) throw Error("shell already opened");
    {
        auto lock = co_await state_->context_mutex.lock();
        state_->context = context;
    }

    // Asked before anything is opened: it refuses while the data directory has moved.
    std::optional<SandboxSpec> hide;
    if (state_->hide_data_dir) hide = assistant_sandbox(SandboxKind::Command);
    auto session = std::make_shared<Session>();
    int slave = -1;
    winsize ws{context->size.rows, context->size.cols, 0, 0};
    if (::openpty(&session->master, &slave, nullptr, nullptr, &ws) != 0) {
        throw Error("Failed to open PTY: " + errno_text());
    }
    ::fcntl(session->master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    try {
        session->child = std::make_shared<ChildProcess>(ChildProcess::spawn_on_pty(cmd, slave, hide ? &*hide : nullptr));
    } catch (const std::exception& e) {
        ::close(slave);
        throw Error("Start the shell process error: " + detailed(e) + "!");
    }
    ::close(slave);
    // Shared by every duplicate: reads poll, writes fall back to waiting.
    ::fcntl(session->master, F_SETFL, ::fcntl(session->master, F_GETFL) | O_NONBLOCK);
    int reader = ::fcntl(session->master, F_DUPFD_CLOEXEC, 0);
    if (reader < 0) throw Error("Clone of PTY reading end failed: " + errno_text());
    session->input->fd = ::fcntl(session->master, F_DUPFD_CLOEXEC, 0);
    if (session->input->fd < 0) {
        ::close(reader);
        throw Error("Failed to obtain the write end of PTY: " + errno_text());
    }
    session->echo->open(session->master);
    auto sink_held = std::make_shared<ShellEventSink>(std::move(sink));
    session->echo->turn = session->gate->turn;
    session->echo->sink = sink_held;
    session->pid = session->child->pid();

    // The dispatcher and the reader share the thread "pty-reader"; the exit
    // wait is a task of the runtime.
    auto io = session->io;
    asio::co_spawn(*io, dispatch(std::move(sink_held), session->channel, session->gate, session->dispatcher_done),
                   asio::detached);
    asio::co_spawn(*io, pty_reader(reader, session->channel, session->gate, session->echo), asio::detached);
    try {
        session->reader = std::thread([io] {
            pthread_setname_np(pthread_self(), "pty-reader");
            io->run();
        });
    } catch (const std::exception& e) {
        throw Error("Failed to start the PTY reader: " + std::string(e.what()));
    }
    session->tasks.spawn(pty_wait(session->child, session->channel));

    {
        auto lock = co_await state_->session_mutex.lock();
        state_->session = session;
        state_->pid.store(*session->pid);
    }
    {
        std::lock_guard probe(state_->probe_mutex);
        state_->probe = session;
    }
    spdlog::info("[shell] 本地终端打开 [{}] 成功.", shell_id);
}

asio::awaitable<void> ClientShellPty::write(std::string bytes) {
    std::shared_ptr<Session> session;
    {
        auto lock = co_await state_->session_mutex.lock();
        session = state_->session;
    }
    if (!session) throw Error("Session not found or already closed");
    auto& input = *session->input;
    std::unique_lock lock(input.mutex);
    if (input.fd < 0) throw Error("Writer is already closed");
    if (input.pumping) {
        // Earlier input is still queued: this goes behind it, in order.
        if (input.queued() + bytes.size() > kInputLimit)
            throw Error("Failed to write to PTY: the terminal does not read its input");
        input.queue(bytes);
        co_return;
    }
    const bool typed = bytes.size() <= kEchoInput && session->echo->ready();
    const bool watch = typed && session->echo->watches();
    // While this thread watches for the echo, output wakes no reader.
    struct ReaderHold {
        std::shared_ptr<EchoTurn> turn;
        explicit ReaderHold(std::shared_ptr<EchoTurn> t) : turn(std::move(t)) { turn->hold_reader(); }
        ~ReaderHold() { turn->release_reader(); }
    };
    input.pending = std::move(bytes);
    input.taken = 0;
    if (!input.flush_locked()) {
        auto text = errno_text();
        input.clear();
        throw Error("Failed to write to PTY: " + text);
    }
    // Both after the write, off the key's way: its echo takes two of the
    // kernel's wake-ups at least and is not back before them. Output that
    // still came first is the reader's, as any other.
    std::optional<ReaderHold> hold;
    if (watch) hold.emplace(session->echo->turn);
    // Output that came before now is not this input's answer.
    if (typed) session->echo->output_came();
    if (input.queued() == 0) {
        lock.unlock();
        if (typed) co_await EchoWatch::answer_here(session->echo, watch);
        co_return;
    }
    if (input.queued() > kInputLimit) {
        input.clear();
        throw Error("Failed to write to PTY: the terminal does not read its input");
    }
    input.pumping = true;
    // The pump may start on this thread at once: it takes the lock itself.
    lock.unlock();
    session->tasks.spawn(pty_input_pump(session->input));
}

asio::awaitable<void> ClientShellPty::set_window_size(WindowSize size) {
    auto lock = co_await state_->session_mutex.lock();
    auto session = state_->session;
    if (!session) throw Error("Session not found or already closed");
    auto mlock = co_await session->master_mutex.lock();
    winsize ws{size.rows, size.cols, size.pixel_width, size.pixel_height};
    if (::ioctl(session->master, TIOCSWINSZ, &ws) != 0) {
        throw Error("Failed to resize PTY window: " + errno_text());
    }
}

asio::awaitable<void> ClientShellPty::close() {
    std::shared_ptr<Session> session;
    {
        auto lock = co_await state_->session_mutex.lock();
        session = std::move(state_->session);
    }
    {
        std::lock_guard probe(state_->probe_mutex);
        state_->probe.reset();
    }
    if (!session) co_return;
    state_->pid.store(0);
    session->input->close();
    {
        std::lock_guard lock(session->stop_mutex);
        if (!session->stop_sent) {
            session->stop_sent = true;
            PtyMsg msg;
            msg.kind = PtyMsg::Kind::Stop;
            session->channel->try_send(ec_t{}, std::move(msg));
        }
    }
    bool first;
    {
        std::lock_guard lock(session->killer_mutex);
        first = !std::exchange(session->killer_taken, true);
    }
    if (first) {
        // As a terminal emulator does: hang up first, so the shell saves its
        // history and runs its EXIT trap; kill what is left after the grace.
        session->child->hangup_group();
        co_await session->child->wait_exit_within(kHangupGrace);
        session->child->kill_group();
    }
    // The dispatcher delivers its closing event before the group is shut
    // down, so that whoever records the session sees its end.
    {
        auto waiter = session->dispatcher_done.subscribe();
        if (!session->dispatcher_done.is_cancelled()) co_await waiter.wait_for(kCloseLimit);
    }
    session->stop_reader();
    co_await session->tasks.shutdown_within(kCloseLimit);

    std::string name = "Context not found";
    {
        auto lock = co_await state_->context_mutex.lock();
        if (state_->context) name = state_->context->config.read()->shell_descr.shell_id;
    }
    spdlog::info("[shell] 关闭本地终端:[{}].", json::format::debug_quoted(name));
}

}  // namespace velmora
