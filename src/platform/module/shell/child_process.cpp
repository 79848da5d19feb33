/*
 * Starts local commands as leaders of their own process group and follows them until they are
 * reaped. The spawn functions build arguments, environment and pipes first, then start the child
 * through posix_spawn, a plain fork or a SandboxEntry, and hand the resulting descriptors to a
 * ChildProcess that closes whatever is not taken. The wait functions only watch for the exit and
 * leave a zombie; `reap` collects the status. `mutex_` and `reaped_` tie signals, waits and
 * reaping together, so a pid is not signalled after it has been given back to the kernel.
 */
#include "platform/module/shell/child_process.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/runtime.hpp"
#include "core/error.hpp"
#include "core/race.hpp"
#include "sandbox/sandbox.hpp"

namespace asio = boost::asio;
using namespace velmora::race_ops;

namespace velmora {

namespace {

// Gives -1 where the kernel or the headers lack the call. That is not treated as a start failure:
// each wait function then falls back to waitid on the pid.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
#else
    return -1;
#endif
}

// Resets the caller's variable, so that a second call on the same field does nothing instead of
// closing a number the process may have reused.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

void close_all(std::initializer_list<int> fds) {
    for (int fd : fds) {
        if (fd >= 0) ::close(fd);
    }
}

// Starts `file` with the command's arguments in a new process group, every
// signal unblocked and at its default, after `actions` (which it uses up).
int spawn_grouped(pid_t& pid, const std::string& file, posix_spawn_file_actions_t& actions, const ExecCommand& cmd,
                  std::vector<std::string>& env_s) {
    // File actions run in the order they were added: the caller's dup2 calls, then this chdir,
    // then the closing of everything from 3 up. The pipe ends must already sit on 0 to 2 by then,
    // and a relative `file` is resolved from the new directory.
    if (cmd.work_dir) posix_spawn_file_actions_addchdir_np(&actions, cmd.work_dir->c_str());
    // The server's sockets are not close-on-exec: a child that outlived us
    // would keep the API port bound.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Group 0 means a group whose id is the child's own pid, which is what lets signal_group pass
    // `pid_` to killpg.
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // Masks and ignored signals survive an exec, so without these two settings the command would
    // inherit whatever the calling thread blocks or the program ignores.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);

    std::vector<std::string> argv_s{cmd.program};
    argv_s.insert(argv_s.end(), cmd.args.begin(), cmd.args.end());
    auto argv = c_strings(argv_s);
    auto envp = c_strings(env_s);
    // posix_spawn returns the error number rather than setting errno, so callers must give `rc` to
    // strerror.
    int rc = ::posix_spawn(&pid, file.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return rc;
}

}  // namespace

ExecCommand ChildProcess::for_assistant(const ExecCommand& cmd) {
    ExecCommand out = cmd;
    out.inherit = ExecCommand::Inherit::Assistant;
    return out;
}

std::string start_failure_cause(const std::exception& e) {
    std::string_view text = e.what();
    // Turns "failed to start local shell: Permission denied" into "Permission denied"; a text
    // without the lead comes back unchanged.
    if (text.starts_with(kStartFailed)) text.remove_prefix(kStartFailed.size());
    return std::string(text);
}

ChildProcess ChildProcess::spawn_piped(const ExecCommand& cmd) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw Error(std::string(kStartFailed) + std::strerror(errno));
    if (::pipe2(err, O_CLOEXEC) != 0) {
        // Saved first, because the close calls may overwrite errno.
        int e = errno;
        ::close(out[0]);
        ::close(out[1]);
        throw Error(std::string(kStartFailed) + std::strerror(e));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    pid_t pid = -1;
    auto env_s = cmd.environment();
    // The parent's copies of the write ends are closed right after this, whether or not the start
    // worked: while one stays open, a reader of the pipe never sees its end.
    int rc = spawn_grouped(pid, cmd.program, actions, cmd, env_s);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
        ::close(out[0]);
        ::close(err[0]);
        throw Error(std::string(kStartFailed) + std::strerror(rc));
    }
    // From here on the object owns the process and, once assigned, the descriptors; an exception
    // later would kill, reap and close through the destructor.
    ChildProcess child(pid, open_pidfd(pid));
    child.stdout_ = out[0];
    child.stderr_ = err[0];
    return child;
}

namespace {

std::string env_value(const std::vector<std::string>& env, std::string_view name) {
    for (const auto& e : env) {
        // The "=" must follow the name directly, so "PATH" does not match "PATHEXT=x". The first
        // match wins, and a missing variable looks the same as an empty one.
        if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
            return e.substr(name.size() + 1);
        }
    }
    return {};
}


// Whether the assistant's processes run as before, unhidden: the kernel
// refused the probe's sandbox. A probe that failed otherwise fails this start.
bool runs_unhidden() {
    const auto state = sandbox_state();
    if (state.failed) throw SandboxUnavailable(std::string(kStartFailed) + state.reason);
    return state.refused;
}

}  // namespace

std::optional<std::string> find_program(const std::string& program, const std::string& path) {
    if (program.find('/') != std::string::npos) return program;
    std::size_t at = 0;
    for (;;) {
        auto end = path.find(':', at);
        std::string dir = path.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // With the path "/usr/bin::/bin" and the program "sh", the candidates are "/usr/bin/sh",
        // "./sh" and "/bin/sh", in that order. An empty path still yields the one candidate
        // "./sh".
        std::string full = (dir.empty() ? std::string(".") : dir) + "/" + program;
        if (::access(full.c_str(), X_OK) == 0) return full;
        // Checked after the candidate, so that the last entry, which has no colon behind it, is
        // tried too.
        if (end == std::string::npos) return std::nullopt;
        at = end + 1;
    }
}

ChildProcess ChildProcess::spawn_stdio(const ExecCommand& cmd, const SandboxSpec* hide) {
    // Recurses once at most: for_assistant changes `inherit`, so the condition is false on the
    // second pass. The environment, and the PATH taken from it, is thus the reduced one.
    if (hide && cmd.inherit == ExecCommand::Inherit::All) return spawn_stdio(for_assistant(cmd), hide);
    auto env_s = cmd.environment();
    if (cmd.program.empty()) throw Error(std::strerror(ENOENT));
    auto file = find_program(cmd.program, env_value(env_s, "PATH"));
    if (!file) throw Error(std::strerror(ENOENT));
    if (hide && !runs_unhidden()) {
        try {
            return spawn_confined(cmd, *file, *hide, true);
        } catch (const std::exception& e) {
            // Callers of this function name the program themselves, so the lead is dropped. Every
            // failure of the confined start leaves here as a plain Error, including
            // SandboxUnavailable.
            throw Error(start_failure_cause(e));
        }
    }
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0) throw Error(std::strerror(errno));
    if (::pipe2(out, O_CLOEXEC) != 0) {
        int e = errno;
        ::close(in[0]);
        ::close(in[1]);
        throw Error(std::strerror(e));
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
        int e = errno;
        // Each failing step has to undo all the pipes made before it; no object owns them yet.
        for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
        throw Error(std::strerror(e));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    pid_t pid = -1;
    int rc = spawn_grouped(pid, *file, actions, cmd, env_s);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        ::close(err[0]);
        throw Error(std::strerror(rc));
    }
    ChildProcess child(pid, open_pidfd(pid));
    child.stdin_ = in[1];
    child.stdout_ = out[0];
    child.stderr_ = err[0];
    return child;
}

ChildProcess ChildProcess::spawn_on_pty(const ExecCommand& cmd, int slave_fd, const SandboxSpec* hide) {
    if (hide && cmd.inherit == ExecCommand::Inherit::All) return spawn_on_pty(for_assistant(cmd), slave_fd, hide);
    // Everything the child needs is built before fork: after it, only
    // async-signal-safe calls are made.
    std::vector<std::string> argv_s{cmd.program};
    argv_s.insert(argv_s.end(), cmd.args.begin(), cmd.args.end());
    auto env_s = cmd.environment();
    bool has_term = false;
    // True if any entry begins with "TERM="; a terminal type given by the command's environment is
    // kept.
    for (const auto& e : env_s) has_term = has_term || e.rfind("TERM=", 0) == 0;
    if (!has_term) env_s.push_back("TERM=xterm-256color");
    auto argv = c_strings(argv_s);
    auto envp = c_strings(env_s);
    auto init_s = SandboxEntry::init_argv(cmd.program, argv_s);
    auto init_argv = c_strings(init_s);
    const char* dir = cmd.work_dir ? cmd.work_dir->c_str() : nullptr;
    std::optional<SandboxEntry> entry;
    // An empty `entry` from here on means a plain fork without a sandbox, either because none was
    // asked for or because the kernel refuses it.
    if (hide && !runs_unhidden()) entry.emplace(*hide);

    // Runs in the child and never returns: it either becomes the command or writes one Report to
    // `report` and exits with 127.
    auto body = [&](int report) {
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // The numbers that cannot be changed, such as SIGKILL, just make the call fail, which is
        // harmless here.
        for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
        SandboxEntry::Report r;
        // The order matters: only a session leader without a terminal can take `slave_fd` as its
        // controlling one. setsid also makes the child lead a process group with its own pid, as
        // spawn_grouped does by attribute.
        if (::setsid() < 0 || ::ioctl(slave_fd, TIOCSCTTY, 0) < 0 || ::dup2(slave_fd, 0) < 0 ||
            ::dup2(slave_fd, 1) < 0 || ::dup2(slave_fd, 2) < 0) {
            r.step = SandboxEntry::kExec;
        } else if (entry && (r.step = entry->enter(report)) != SandboxEntry::kNone) {
            r.which = entry->which();
        } else if (dir && ::chdir(dir) < 0) {
            r.step = SandboxEntry::kWorkDir;
        } else {
            // A slave that already is 0, 1 or 2 is one of the standard streams and must stay open.
            if (slave_fd > 2) ::close(slave_fd);
            // As in spawn_piped; the report pipe must stay open until exec.
            ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
            if (entry) entry->exec_under_init(init_argv.data(), envp.data(), report);
            else ::execve(argv[0], argv.data(), envp.data());
            // Reached only when the exec came back, since a successful one replaces this code.
            r.step = SandboxEntry::kExec;
        }
        r.err = errno;
        (void)!::write(report, &r, sizeof r);
        ::_exit(127);
    };

    SandboxEntry::Started started;
    if (entry) {
        started = entry->start(body);
    } else {
        int report[2];
        if (::pipe2(report, O_CLOEXEC) != 0) throw Error(std::strerror(errno));
        started.pid = ::fork();
        if (started.pid < 0) {
            int e = errno;
            ::close(report[0]);
            ::close(report[1]);
            throw Error(std::strerror(e));
        }
        // The child stays inside body. The parent then closes its own write end, without which the
        // read below could not see the end of the pipe.
        if (started.pid == 0) body(report[1]);
        ::close(report[1]);
        SandboxEntry::Report r;
        ssize_t n;
        do {
            // Blocks until the child's exec succeeds or fails. Success closes the close-on-exec
            // write end and gives 0 bytes; a failure gives exactly one Report.
            n = ::read(report[0], &r, sizeof r);
        } while (n < 0 && errno == EINTR);
        ::close(report[0]);
        if (n == static_cast<ssize_t>(sizeof r)) started.failure = r;
        started.pidfd = open_pidfd(started.pid);
    }
    // Wrapped before the failure is looked at, so that a child that failed is reaped and its
    // descriptors are closed on the throwing path too.
    ChildProcess child(started.pid, started.pidfd);
    child.sandbox_network_ = std::move(started.network);
    child.status_word_ = started.status_fd;
    if (const auto& r = started.failure) {
        child.reap();
        if (r->step == SandboxEntry::kWorkDir && entry) {
            if (auto hidden = entry->hidden_work_dir(*cmd.work_dir)) throw Error(*hidden);
        }
        throw Error(entry ? entry->failure(*r) : SandboxEntry::failure_text(*r));
    }
    return child;
}

ChildProcess ChildProcess::spawn_confined(const ExecCommand& cmd, const std::string& file, const SandboxSpec& spec,
                                          bool piped_stdin) {
    // Refused before any pipe or process exists, so there is nothing to undo.
    if (spec.read_only && cmd.work_dir && !cmd.work_dir->starts_with('/')) {
        throw Error(std::string(kStartFailed) + "working directory is not absolute: " + *cmd.work_dir);
    }
    std::vector<std::string> argv_s{cmd.program};
    argv_s.insert(argv_s.end(), cmd.args.begin(), cmd.args.end());
    auto env_s = cmd.environment();
    // The file to run and the command's argv[0] are separate: `file` may be the path found on
    // PATH, while the arguments still begin with the program as given.
    auto init_s = SandboxEntry::init_argv(file, argv_s);
    auto init_argv = c_strings(init_s);
    auto envp = c_strings(env_s);
    const SandboxEntry entry(spec);
    const char* dir = cmd.work_dir ? cmd.work_dir->c_str() : nullptr;

    // The -1 entries let close_all run at any point. If `err` cannot be made and standard input is
    // not piped, only the two ends of `out` are closed.
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    // Takes the error number by value, so the closes cannot change what is reported.
    auto fail = [&](int e) {
        close_all({in[0], in[1], out[0], out[1], err[0], err[1]});
        return Error(std::string(kStartFailed) + std::strerror(e));
    };
    if ((piped_stdin && ::pipe2(in, O_CLOEXEC) != 0) || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        throw fail(errno);
    }
    SandboxEntry::Started started;
    try {
        // Without `piped_stdin`, in[0] is still -1 here, and `stdin_` below stays -1 as well.
        started = entry.start_command(init_argv, envp, dir, in[0], out[1], err[1]);
    } catch (const std::exception& e) {
        close_all({in[0], in[1], out[0], out[1], err[0], err[1]});
        throw SandboxUnavailable(std::string(kStartFailed) + e.what());
    }
    // These ends belong to the child; holding them would keep its output pipes from ever reaching
    // their end in the parent.
    close_all({in[0], out[1], err[1]});
    ChildProcess child(started.pid, started.pidfd);
    child.sandbox_network_ = std::move(started.network);
    child.status_word_ = started.status_fd;
    child.stdin_ = in[1];
    child.stdout_ = out[0];
    child.stderr_ = err[0];
    if (const auto& r = started.failure) {
        child.reap();
        // A failed set-up step gets its own exception type, so that callers can tell a sandbox
        // that could not be built from a command that could not be run.
        if (SandboxEntry::setup_step(r->step)) throw SandboxUnavailable(std::string(kStartFailed) + entry.failure(*r));
        if (r->step == SandboxEntry::kWorkDir) {
            if (auto hidden = entry.hidden_work_dir(*cmd.work_dir)) throw Error(std::string(kStartFailed) + *hidden);
        }
        throw Error(std::string(kStartFailed) + SandboxEntry::failure_text(*r));
    }
    return child;
}

ChildProcess ChildProcess::spawn_sandboxed(const ExecCommand& cmd, const SandboxSpec& spec) {
    return spawn_confined(for_assistant(cmd), cmd.program, spec, false);
}

ChildProcess ChildProcess::spawn_hidden(const ExecCommand& cmd, const SandboxSpec& spec) {
    // Only a refusal by the kernel leads to the plain start. A probe that failed for another
    // reason throws from runs_unhidden, and nothing is started.
    if (runs_unhidden()) return spawn_piped(for_assistant(cmd));
    return spawn_sandboxed(cmd, spec);
}


// The mutex cannot be moved, so the new object gets a fresh one and `other` is not locked: move
// only while no other thread uses the child. The emptied source has pid -1, so its destructor
// neither signals nor waits.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      stdout_(std::exchange(other.stdout_, -1)),
      stderr_(std::exchange(other.stderr_, -1)),
      stdin_(std::exchange(other.stdin_, -1)),
      sandbox_network_(std::move(other.sandbox_network_)),
      status_word_(std::exchange(other.status_word_, -1)),
      reaped_(other.reaped_),
      code_(other.code_) {}

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !reaped_) {
        // The kill must come first, since reap blocks until the child has ended. What reap throws
        // is swallowed, because a destructor must not let it out.
        kill_group();
        try {
            reap();
        } catch (...) {
        }
    }
    close_fd(pidfd_);
    close_fd(stdout_);
    close_fd(stderr_);
    close_fd(stdin_);
    close_fd(status_word_);
}

// The caller becomes the owner and has to close the descriptor; a second call gives -1.
int ChildProcess::take_stdout() { return std::exchange(stdout_, -1); }
int ChildProcess::take_stderr() { return std::exchange(stderr_, -1); }
int ChildProcess::take_stdin() { return std::exchange(stdin_, -1); }

asio::awaitable<void> ChildProcess::async_wait_exit(asio::any_io_executor ex) {
    // The stream_descriptor closes what it holds, so it gets a duplicate and `pidfd_` stays usable
    // for further waits.
    int fd = pidfd_ >= 0 ? ::dup(pidfd_) : -1;
    if (fd < 0) {
        // Without a pidfd this occupies a blocking thread until the exit. The object must outlive
        // the wait in any case, as `this` is captured.
        co_await runtime::blocking([this] { wait_exit_blocking(); });
        co_return;
    }
    asio::posix::stream_descriptor watch(ex, fd);
    // A pidfd becomes readable when the process exits.
    co_await watch.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
}

asio::awaitable<bool> ChildProcess::wait_exit_within(std::chrono::steady_clock::duration limit) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, limit);
    // Looked at directly as well: with a short limit the timer can win the race
    // against the descriptor's readiness even though the child has already ended.
    auto ended = [this] {
        pollfd p{pidfd_, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
    };
    int fd = pidfd_ >= 0 ? ::dup(pidfd_) : -1;
    if (fd >= 0) {
        // Answers at once for a child that has already ended, even with a limit of zero.
        if (ended()) {
            ::close(fd);
            co_return true;
        }
        asio::posix::stream_descriptor watch(ex, fd);
        auto done = co_await (watch.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable) ||
                              timer.async_wait(asio::use_awaitable));
        // Index 0 is the descriptor. If the timer came first, one last look decides, so an exit at
        // the very edge of the limit still counts.
        co_return done.index() == 0 || ended();
    }
    // Without a pidfd: look every few milliseconds, never blocking a thread.
    for (;;) {
        {
            // Held for the look only, not across the sleep. It keeps reap from releasing the pid
            // between the check of `reaped_` and waitid.
            std::lock_guard lock(mutex_);
            if (reaped_) co_return true;
            // Zeroed because waitid with WNOHANG also returns 0 when the child is still running;
            // only a filled-in si_pid means an exit. WNOWAIT leaves the zombie for reap.
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0)
                co_return true;
        }
        // Tested after the look, so each call looks at least once. With a limit of 25 ms the looks
        // fall at about 0, 10, 20 and 30 ms, and the last one ends the wait.
        if (timer.expiry() <= std::chrono::steady_clock::now()) co_return false;
        asio::steady_timer step(ex, std::chrono::milliseconds(10));
        co_await step.async_wait(asio::use_awaitable);
    }
}

void ChildProcess::wait_exit_blocking() {
    {
        // Released before the wait below, so that other threads can still signal the child
        // meanwhile.
        std::lock_guard lock(mutex_);
        if (reaped_) return;
    }
    if (pidfd_ >= 0) {
        pollfd p{pidfd_, POLLIN, 0};
        while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
        return;
    }
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
}

bool ChildProcess::wait_exit_blocking_for(std::chrono::milliseconds limit) {
    {
        std::lock_guard lock(mutex_);
        if (reaped_) return true;
    }
    // A fixed end point: a poll interrupted by a signal goes round again with only the remaining
    // time.
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (pidfd_ >= 0) {
            pollfd p{pidfd_, POLLIN, 0};
            // Clamped because a negative timeout makes poll wait without end: 3 ms past the limit
            // gives 0, which is a plain look.
            int r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
            if (r > 0) return true;
            if (r == 0) return false;
            if (errno != EINTR) return false;
            continue;
        }
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0)
            return true;
        if (left.count() <= 0) return false;
        ::usleep(10000);
    }
}

std::optional<std::int32_t> ChildProcess::reap() {
    // Held through waitpid, so a signal from another thread waits until the child is gone and then
    // finds `reaped_` set. Call it after the exit was seen or after a kill; otherwise both block
    // for as long as the child runs.
    std::lock_guard lock(mutex_);
    if (reaped_) return code_;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    // Its network ends with it: a PID namespace's first process is reaped
    // only once every other process inside is gone.
    sandbox_network_.reset();
    if (r < 0) {
        int e = errno;
        // Also stops later signals to a pid that is no longer ours. Later calls then return the
        // empty code instead of throwing again.
        reaped_ = true;  // nothing left to wait for
        throw Error(std::strerror(e));
    }
    reaped_ = true;
    // A sandbox's init has ended: its word, when it gave one, is the command's own status.
    if (status_word_ >= 0) {
        int command = 0;
        // The word is a raw wait status and replaces the init's own. If the init ended without
        // writing a whole one, the status from waitpid stands.
        if (::read(status_word_, &command, sizeof command) == static_cast<ssize_t>(sizeof command)) status = command;
        close_fd(status_word_);
    }
    // An exit with code 3 gives 3; a child ended by SIGKILL has no exit code and gives nothing.
    code_ = WIFEXITED(status) ? std::optional<std::int32_t>(WEXITSTATUS(status)) : std::nullopt;
    return code_;
}

std::optional<std::string> ChildProcess::kill_group() { return signal_group(SIGKILL); }
std::optional<std::string> ChildProcess::hangup_group() { return signal_group(SIGHUP); }
std::optional<std::string> ChildProcess::terminate_group() { return signal_group(SIGTERM); }

std::optional<std::string> ChildProcess::signal_group(int sig) {
    std::lock_guard lock(mutex_);
    // A child already reaped counts as success: there is nothing left to signal, and its id may
    // belong to another process.
    if (reaped_ || pid_ <= 0) return std::nullopt;
    // A sandbox's init passes the signal on to every process inside: sent to
    // the group as well, those that stayed in it would get it twice.
    if (status_word_ >= 0 && sig != SIGKILL) {
        // ESRCH means that the process is already gone, which callers need not hear about.
        if (::kill(pid_, sig) == 0 || errno == ESRCH) return std::nullopt;
        return std::string(std::strerror(errno));
    }
    if (::killpg(pid_, sig) == 0) return std::nullopt;
    // Copied now, because the kill below sets errno anew while the group's failure is the one to
    // report.
    std::string error = std::strerror(errno);
    // The group may be gone while its leader lingers as a zombie.
    if (::kill(pid_, sig) == 0 || errno == ESRCH) return std::nullopt;
    return error;
}

}  // namespace velmora
