/*
 * Starts child programs with posix_spawn and collects how they end, in three ways: detached with a
 * thread that reaps, blocking with captured output, and as a coroutine with both outputs captured.
 * Every way gives the child /dev/null as input, default signal handling and no descriptor above 2.
 * The parent closes its copy of a pipe's write end right after the spawn, since end of output is
 * what tells the reader that the child is done writing. Each child is reaped, and one that
 * overruns its deadline in a capturing call is killed first.
 */
#include "core/process_util.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/race.hpp"

extern char** environ;

namespace velmora::process_util {
namespace {

// Pairs the init and destroy calls of both spawn structures, so they are released on every return
// and when a throw leaves the function. Copying is deleted because a copy would destroy the same
// structures twice.
class SpawnSetup {
public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
};

// Standard input and error from and to /dev/null, standard output to `out`
// (or /dev/null), no other descriptor inherited. Returns errno of the spawn.
int spawn(const std::string& program, const std::vector<std::string>& args, int out, bool new_session,
          pid_t& pid) {
    SpawnSetup s;
    posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
    // File actions run in the order they are added, so the pipe must be duplicated onto 1 before
    // everything from 3 up is closed. The duplicate does not carry the close-on-exec flag of the
    // original and therefore survives the exec.
    if (out >= 0) posix_spawn_file_actions_adddup2(&s.actions, out, 1);
    else posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&s.actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);

    // The child starts with default signal dispositions and an empty mask.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&s.attr, &all);
    posix_spawnattr_setsigmask(&s.attr, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (new_session) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&s.attr, flags);

    // The entries borrow the characters of `program` and `args`, which outlive the call, and the
    // list must end with a null pointer.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return posix_spawnp(&pid, program.c_str(), &s.actions, &s.attr, argv.data(), environ);
}

int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Waits for the child until the deadline, then kills it. Nothing when killed.
std::optional<int> wait_until(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    // The child's exit wakes a poll on its pidfd: no sleep between checks
    // after it closed its output, when it is about to end.
    if (const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); fd >= 0) {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            // The time left is worked out anew on each pass, so interruptions do not extend the
            // wait. It is held at zero or above because poll takes a negative timeout as no limit;
            // zero still checks once.
            const int r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            int status = 0;
            const pid_t w = ::waitpid(pid, &status, WNOHANG);
            if (w == pid || (w < 0 && errno != EINTR)) {
                ::close(fd);
                if (w == pid) return status;
                return std::nullopt;
            }
        }
        ::close(fd);
    }
    // Reached when there is no pidfd, or when the wait on it ended without a result. The child is
    // checked before the clock, so one that has already exited still yields its status under a
    // deadline that has passed.
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r < 0 && errno != EINTR) return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, SIGKILL);
    // SIGKILL cannot be caught, so this blocking wait is short; it is needed to leave no zombie.
    // The status is dropped, as the caller only learns that the child was killed.
    wait_for(pid);
    return std::nullopt;
}

namespace asio = boost::asio;

// Owns a started child that leads its own group: the group is killed and the
// child reaped unless it was reaped already, whichever way the run ends.
class GroupChild {
public:
    explicit GroupChild(pid_t pid) : pid_(pid) {}
    GroupChild(const GroupChild&) = delete;
    GroupChild& operator=(const GroupChild&) = delete;
    ~GroupChild() {
        // The kill has to come before the reap, which would otherwise block until the child ended
        // by itself.
        if (reaped_) return;
        kill_group();
        reap();
    }
    void kill_group() const {
        // The unreaped leader keeps the group id from being reused.
        if (!reaped_) ::kill(-pid_, SIGKILL);
    }
    // The status is kept, so later calls return it without waiting again. Once reaped, the pid may
    // belong to another process, which is why `kill_group` and the destructor then do nothing.
    int reap() {
        if (!reaped_) {
            status_ = wait_for(pid_);
            reaped_ = true;
        }
        return status_;
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_;
    bool reaped_ = false;
    int status_ = 0;
};

// Sole owner of a descriptor, with -1 for none. `release` hands it on and leaves -1 behind, so it
// is not closed a second time.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Builds the whole list as "NAME=value". An inherited variable named in `changes` is left out and
// its new value appended: with PATH=/bin inherited and a change of PATH to /opt, only PATH=/opt
// remains.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& changes) {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        const auto eq = entry.find('=');
        const auto key = entry.substr(0, eq);
        bool replaced = false;
        for (const auto& c : changes) replaced = replaced || c.first == key;
        if (!replaced) out.emplace_back(entry);
    }
    for (const auto& [k, v] : changes) out.push_back(k + "=" + v);
    return out;
}

pid_t spawn_grouped(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const ChildOptions& options, int out, int err) {
    SpawnSetup s;
    posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&s.actions, out, 1);
    posix_spawn_file_actions_adddup2(&s.actions, err, 2);
    posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
    if (options.work_dir) posix_spawn_file_actions_addchdir_np(&s.actions, options.work_dir->c_str());
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&s.attr, &all);
    posix_spawnattr_setsigmask(&s.attr, &none);
    // Group 0 means a new group whose id is the child's own pid; `GroupChild` relies on this when
    // it signals the negated pid.
    posix_spawnattr_setpgroup(&s.attr, 0);
    posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

    const std::string file = program.string();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(file.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The pointers are taken only once `env` is complete, because a growing vector could move its
    // strings and leave them dangling.
    auto env = child_environment(options.env);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn returns the error number itself, so `rc` is used for the message and not errno.
    if (const int rc = ::posix_spawn(&pid, file.c_str(), &s.actions, &s.attr, argv.data(), envp.data()); rc != 0) {
        throw Error(fmt::format("cannot start {}: {}", file, std::strerror(rc)));
    }
    return pid;
}

// Ends once the child has exited, without reaping it.
asio::awaitable<void> exited(asio::posix::stream_descriptor* pidfd, pid_t pid) {
    if (pidfd) {
        // A pidfd becomes readable when its process exits, and waiting on it does not reap.
        co_await pidfd->async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
        co_return;
    }
    asio::steady_timer tick(co_await asio::this_coro::executor);
    for (;;) {
        siginfo_t info{};
        // WNOWAIT leaves the child as a zombie, so its pid and group id stay reserved until
        // `reap`. With WNOHANG the call also returns 0 when nothing has ended; `info` is zeroed so
        // that si_pid tells the two apart.
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
            co_return;
        }
        tick.expires_after(std::chrono::milliseconds(10));
        co_await tick.async_wait(asio::use_awaitable);
    }
}

// All three parts must end: a grandchild that still holds a pipe open keeps this waiting after the
// child itself has exited, until the deadline ends the race.
asio::awaitable<void> finish(asio::posix::stream_descriptor& out, Captured& out_text,
                             asio::posix::stream_descriptor& err, Captured& err_text,
                             asio::posix::stream_descriptor* pidfd, pid_t pid) {
    using namespace velmora::race_ops;
    co_await (drain(out, out_text) && drain(err, err_text) && exited(pidfd, pid));
}

}  // namespace

asio::awaitable<ChildRun> run_child(std::filesystem::path program, std::vector<std::string> args,
                                    std::chrono::milliseconds deadline, ChildOptions options) {
    using namespace velmora::race_ops;
    int out_fds[2];
    int err_fds[2];
    // Close-on-exec keeps these descriptors out of other programs started at the same time, which
    // could otherwise hold a write end open and delay end of output.
    if (::pipe2(out_fds, O_CLOEXEC) != 0) throw Error(fmt::format("cannot start {}: {}", program.string(), std::strerror(errno)));
    Fd out_read(out_fds[0]), out_write(out_fds[1]);
    if (::pipe2(err_fds, O_CLOEXEC) != 0) throw Error(fmt::format("cannot start {}: {}", program.string(), std::strerror(errno)));
    Fd err_read(err_fds[0]), err_write(err_fds[1]);

    // From here on, any exit from the coroutine kills and reaps the child. If the spawn throws,
    // the four `Fd` owners close both pipes.
    GroupChild child(spawn_grouped(program, args, options, out_write.get(), err_write.get()));
    ::close(out_write.release());
    ::close(err_write.release());

    auto ex = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor out(ex, out_read.release());
    asio::posix::stream_descriptor err(ex, err_read.release());
    std::optional<asio::posix::stream_descriptor> pidfd;
    if (const long fd = ::syscall(SYS_pidfd_open, child.pid(), 0); fd >= 0) pidfd.emplace(ex, static_cast<int>(fd));

    Captured out_text{{}, options.max_output};
    Captured err_text{{}, options.max_output};
    asio::steady_timer timer(ex, deadline);
    auto work = finish(out, out_text, err, err_text, pidfd ? &*pidfd : nullptr, child.pid());
    // Index 0 means output and exit were complete, index 1 that the timer branch ended first; its
    // value is true for a real expiry and false for a cancelled wait.
    const auto first = co_await (std::move(work) || expiry(timer));
    // A cancelled caller leaves here; the child's group dies with `child`.
    if (first.index() == 1 && !std::get<1>(first)) throw_cancelled_race();
    // The race may produce a result although the caller was cancelled meanwhile. Throwing here
    // makes the cancellation win, and unwinding ends the child.
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);
    }

    ChildRun run;
    if (first.index() == 1) {
        run.timed_out = true;
        child.kill_group();
    }
    // After a timeout this returns quickly, as the group has just been killed. A child that had
    // exited before the kill, while a descendant held a pipe, keeps its real exit code even with
    // `timed_out` set.
    const int status = child.reap();
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.truncated = out_text.cut || err_text.cut;
    run.out = std::move(out_text.text);
    run.err = std::move(err_text.text);
    co_return run;
}

asio::awaitable<void> drain(asio::posix::stream_descriptor& pipe, Captured& into) {
    std::vector<char> buf(64 * 1024);
    for (;;) {
        // The error comes back as a value, so bytes delivered are stored before the error is acted
        // on. Cancellation alone is thrown; other errors end the reading normally.
        auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
        // With a cap of 10, 8 bytes held and 5 read, room is 2: two bytes are kept and `cut` is
        // set. Output that fills the cap exactly is not marked as cut.
        const std::size_t room = into.cap > into.text.size() ? into.cap - into.text.size() : 0;
        into.text.append(buf.data(), std::min(room, n));
        if (n > room) into.cut = true;
        if (ec) co_return;  // end of output (or a broken pipe: nothing more comes)
    }
}

void spawn_detached(const std::string& program, const std::vector<std::string>& args) {
    pid_t pid = 0;
    if (const int err = spawn(program, args, -1, true, pid); err != 0) {
        throw Error(fmt::format("cannot start {}: {}", program, std::strerror(err)));
    }
    // The thread exists only to reap the child, which would otherwise stay a zombie for as long as
    // this process runs. It holds just a copy of the pid.
    std::thread([pid] { wait_for(pid); }).detach();
}

std::optional<std::string> run_capture(const std::string& program, const std::vector<std::string>& args,
                                       std::chrono::milliseconds timeout, std::size_t max_output) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    pid_t pid = 0;
    const int err = spawn(program, args, fds[1], false, pid);
    ::close(fds[1]);
    if (err != 0) {
        ::close(fds[0]);
        return std::nullopt;
    }

    std::string out;
    bool ok = true;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // One deadline covers reading and exiting together, so a child that keeps writing in small
        // pieces cannot stretch the timeout.
        if (left.count() <= 0) {
            ok = false;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            ok = false;
            break;
        }
        char buf[65536];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // end of output
        out.append(buf, static_cast<std::size_t>(n));
        // Checked after appending, so `out` can pass the limit by up to one buffer before the run
        // is given up. Exactly `max_output` bytes is still accepted.
        if (out.size() > max_output) {
            ok = false;
            break;
        }
    }
    ::close(fds[0]);
    // After a normal end of output the child has the remaining time to exit. After a failure the
    // deadline is now, so a child still running is killed at once. Either way it is reaped before
    // returning.
    const auto status = wait_until(pid, ok ? deadline : std::chrono::steady_clock::now());
    if (!ok || !status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return std::nullopt;
    return out;
}

}  // namespace velmora::process_util
