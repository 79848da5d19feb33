// The start of a sandbox's first process and the report of where its set-up stopped.
#include "sandbox/sandbox.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "sandbox/sandbox_network.hpp"
#include "sandbox/sandbox_init.h"

namespace velmora {

static_assert(static_cast<int>(SandboxEntry::kExec) == static_cast<int>(kSandboxInitExecStep) &&
                  sizeof(SandboxEntry::Report) == sizeof(SandboxInitReport),
              "the init reports as the sandbox's first process does");

namespace {

// Each step of the set-up: its text, and whether it is the kernel's own, where
// EPERM, EACCES, EINVAL or ENOSYS mean the kernel refuses user namespaces
// (sandbox_refusal). Only steps that touch no folder of the user's layout
// count so: a self-bind, a cover or a shown folder may fail for the layout
// alone (a folder root cannot search inside), and the program's own steps
// (its descriptors, its judging of the hidden folders, its init, filter and
// record) never count as that.
struct StepPolicy {
    int step;
    const char* text;
    bool kernel;
};
constexpr StepPolicy kStepPolicies[] = {
    {SandboxEntry::kNamespaces, "the sandbox's namespaces", true},
    {SandboxEntry::kIdMaps, "the sandbox's id maps", true},
    {SandboxEntry::kTmpfs, "the sandbox's tmpfs", true},
    {SandboxEntry::kProc, "the sandbox's proc", true},
    {SandboxEntry::kLock, "the sandbox's nested namespaces", true},
    {SandboxEntry::kNoNewPrivs, "the sandbox's no_new_privs", true},
    {SandboxEntry::kCaps, "the sandbox's capabilities", true},
    {SandboxEntry::kReadOnly, "the sandbox's read-only mounts", false},
    {SandboxEntry::kPathLock, "the sandbox's mounts above the hidden folders", false},
    {SandboxEntry::kCover, "the sandbox's covers", false},
    {SandboxEntry::kOtherNames, "the sandbox's covers under other names", false},
    {SandboxEntry::kShown, "the sandbox's bind mounts", false},
    {SandboxEntry::kHidden, "the sandbox's hidden folders", false},
    {SandboxEntry::kFilter, "the sandbox's system call filter", false},
    {SandboxEntry::kExec, "the sandbox's init", false},
    {SandboxEntry::kWritable, "the sandbox's writable folders", false},
    {SandboxEntry::kDev, "the sandbox's /dev", false},
    {SandboxEntry::kMask, "the sandbox's masks of the kernel's files", false},
    {SandboxEntry::kNetwork, "the sandbox's network", false},
    {SandboxEntry::kResolver, "the sandbox's resolver file", false},
    {SandboxEntry::kSession, "the sandbox's session", false},
};

const StepPolicy* policy_of(int step) {
    for (const auto& p : kStepPolicies) {
        if (p.step == step) return &p;
    }
    return nullptr;
}

}  // namespace

bool sandbox_refusal(int step, int err, bool limit_zero) {
    const auto* p = policy_of(step);
    if (!p || !p->kernel) return false;
    return err == EPERM || err == EACCES || err == EINVAL || err == ENOSYS || (err == ENOSPC && limit_zero);
}

const char* SandboxEntry::step_text(int step) {
    const auto* p = policy_of(step);
    return p ? p->text : "the sandbox's set-up";
}

std::string SandboxEntry::failure_text(const Report& r) {
    // A set-up step names itself; the command's own start reads as a plain start's.
    if (setup_step(r.step)) return fmt::format("{}: {}", step_text(r.step), std::strerror(r.err));
    return std::strerror(r.err);
}

std::string SandboxEntry::failure(const Report& r) const {
    if (r.step == kNetwork && !network_error_.empty()) return network_error_;
    if (r.step == kHidden && r.which >= 0 && static_cast<std::size_t>(r.which) < hidden_.size()) {
        const auto& h = hidden_[static_cast<std::size_t>(r.which)];
        const char* how = r.err == ENOENT   ? "is missing"
                          : r.err == ELOOP  ? "is reached through a link"
                          : r.err == ESTALE ? "is another folder than the one the program holds"
                                            : nullptr;
        if (how) return fmt::format("{}: {} {} {}", step_text(r.step), h.what, h.path, how);
        return fmt::format("{}: {} {}: {}", step_text(r.step), h.what, h.path, std::strerror(r.err));
    }
    // The folder a step on the layout met, as the child noted it.
    const std::string at = shared_ && (r.step == kPathLock || r.step == kCover || r.step == kOtherNames || r.step == kTmpfs ||
                                          r.step == kWritable || r.step == kDev || r.step == kMask)
                               ? std::string(shared_, ::strnlen(shared_, kPathRoom))
                               : std::string();
    if (!at.empty() && r.which >= 0 && static_cast<std::size_t>(r.which) < hidden_.size()) {
        const auto& h = hidden_[static_cast<std::size_t>(r.which)];
        return fmt::format("{}: {} {}, at {}: {}", step_text(r.step), h.what, h.path, at, std::strerror(r.err));
    }
    if (!at.empty()) return fmt::format("{}: {}: {}", step_text(r.step), at, std::strerror(r.err));
    if (r.step == kShown && r.which >= 0 && static_cast<std::size_t>(r.which) < shown_.size()) {
        return fmt::format("{}: {} at {}", step_text(r.step), std::strerror(r.err), shown_[static_cast<std::size_t>(r.which)].path);
    }
    return failure_text(r);
}

std::vector<std::string> SandboxEntry::init_argv(const std::string& file, const std::vector<std::string>& argv) {
    std::vector<std::string> out{VELMORA_SANDBOX_INIT_NAME, file};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

namespace {

struct CloneArgs {
    std::uint64_t flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls;
};

// Sandboxes are started from one thread that lives as long as the process:
// the kernel kills a sandbox's first process when the thread that made it ends.
class Spawner {
public:
    static Spawner& get() {
        static Spawner* s = new Spawner;  // never destroyed: its thread runs to the end
        return *s;
    }
    void run(const std::function<void()>& job) {
        std::unique_lock lock(mu_);
        job_ = &job;
        cv_.notify_all();
        cv_.wait(lock, [this] { return job_ == nullptr; });
    }

private:
    Spawner() {
        std::thread([this] {
            ::pthread_setname_np(::pthread_self(), "sandbox");
            std::unique_lock lock(mu_);
            for (;;) {
                cv_.wait(lock, [this] { return job_ != nullptr; });
                (*job_)();
                job_ = nullptr;
                cv_.notify_all();
            }
        }).detach();
    }
    std::mutex mu_;
    std::condition_variable cv_;
    const std::function<void()>* job_ = nullptr;
    std::mutex callers_;
    friend class SpawnTurn;
};

// One caller at a time hands the spawner its job.
class SpawnTurn {
public:
    explicit SpawnTurn(Spawner& s) : lock_(s.callers_) {}

private:
    std::lock_guard<std::mutex> lock_;
};

bool read_report(int fd, SandboxEntry::Report& r) {
    ssize_t n;
    do {
        n = ::read(fd, &r, sizeof r);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof r);
}

}  // namespace

SandboxEntry::Started SandboxEntry::start(const std::function<void(int report)>& body) const {
    if (!hidden_error_.empty()) throw SandboxUnavailable(hidden_error_);
    if (init_ < 0) throw SandboxUnavailable(init_error_);
    auto pipes_failed = [](int e) {
        return SandboxUnavailable(fmt::format("the sandbox's descriptors: {}", std::strerror(e)));
    };
    int report[2], go[2];
    if (::pipe2(report, O_CLOEXEC) != 0) throw pipes_failed(errno);
    if (::pipe2(go, O_CLOEXEC) != 0) {
        const int e = errno;
        for (int fd : report) ::close(fd);
        throw pipes_failed(e);
    }
    int word[2];
    if (::pipe2(word, O_CLOEXEC) != 0) {
        const int e = errno;
        for (int fd : report) ::close(fd);
        for (int fd : go) ::close(fd);
        throw pipes_failed(e);
    }
    shared_[0] = 0;  // no folder noted yet
    go_[0] = go[0];
    go_[1] = go[1];
    status_[0] = word[0];
    status_[1] = word[1];
    Started started;
    int clone_errno = 0;
    int pidfd = -1;
    const std::function<void()> job = [&] {
        CloneArgs args{};
        // Its own System V and POSIX IPC objects too: the machine's shared
        // memory, semaphores and message queues are its user's.
        args.flags = CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWIPC | CLONE_PIDFD;
        args.pidfd = reinterpret_cast<std::uint64_t>(&pidfd);
        args.exit_signal = SIGCHLD;
        const long pid = ::syscall(SYS_clone3, &args, sizeof args);
        if (pid == 0) {
            body(report[1]);
            ::_exit(127);
        }
        clone_errno = errno;
        started.pid = static_cast<pid_t>(pid);
    };
    try {
        auto& spawner = Spawner::get();
        SpawnTurn turn(spawner);
        spawner.run(job);
    } catch (const std::system_error& e) {
        // The spawner's thread could not be made (a thread limit): nothing started.
        for (int fd : {report[0], report[1], go[0], go[1], word[0], word[1]}) ::close(fd);
        go_[0] = go_[1] = -1;
        status_[0] = status_[1] = -1;
        throw SandboxUnavailable(fmt::format("the sandbox's starting thread: {}", e.what()));
    }
    ::close(report[1]);
    ::close(go[0]);
    ::close(word[1]);
    go_[0] = go_[1] = -1;
    status_[0] = status_[1] = -1;
    if (started.pid < 0) {
        ::close(report[0]);
        ::close(go[1]);
        ::close(word[0]);
        throw SandboxUnavailable(failure_text(Report{kNamespaces, clone_errno}), clone_errno);
    }
    started.pidfd = pidfd;
    started.status_fd = word[0];
    Report r;
    bool reported = read_report(report[0], r);
    if (reported && r.step == kNetwork) {
        // Started before the command runs, on the child's word: its namespace is set up.
        const int listener = r.which >= 0 ? static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, r.which, 0)) : -1;
        try {
            if (r.which >= 0 && listener < 0) {
                throw SandboxUnavailable(fmt::format("{}: the tool bridge's listener: {}", step_text(kNetwork),
                                                     std::strerror(errno)));
            }
            started.network = sandbox_network::attach(started.pid, listener, network_,
                                                      [](const std::function<void()>& job) {
                auto& spawner = Spawner::get();
                SpawnTurn turn(spawner);
                spawner.run(job);
            });
            (void)!::write(go[1], "n", 1);
            reported = read_report(report[0], r);
        } catch (const SandboxUnavailable& e) {
            // The child reads the closed pipe as its end.
            network_error_ = e.what();
            r = Report{kNetwork, EHOSTUNREACH};
        }
    }
    if (reported && r.step == kReady) {
        (void)!::write(go[1], "g", 1);
        reported = read_report(report[0], r);
    }
    ::close(go[1]);
    ::close(report[0]);
    if (reported) started.failure = r;
    return started;
}

namespace {

// Tells the parent through `report` which step failed, and ends the process.
[[noreturn]] void die(int report, int step, int which = -1) {
    SandboxEntry::Report r{step, errno, which};
    (void)!::write(report, &r, sizeof r);
    ::_exit(127);
}

// Runs in the sandbox's first process: only system calls on data made before
// it started. Standard input is `in`, or /dev/null when -1.
[[noreturn]] void enter_and_exec(const std::vector<char*>& init_argv, const std::vector<char*>& envp,
                                 const char* work_dir, const SandboxEntry& entry, int in, int out, int err, int report) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
    ::setpgid(0, 0);
    if (in < 0) in = ::open("/dev/null", O_RDONLY);
    if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) die(report, SandboxEntry::kExec);
    if (const auto step = entry.enter(report); step != SandboxEntry::kNone) die(report, step, entry.which());
    if (work_dir && ::chdir(work_dir) != 0) die(report, SandboxEntry::kWorkDir);
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    entry.exec_under_init(init_argv.data(), envp.data(), report);
    die(report, SandboxEntry::kExec);
}

}  // namespace

SandboxEntry::Started SandboxEntry::start_command(const std::vector<char*>& init_argv, const std::vector<char*>& envp,
                                                  const char* work_dir, int in, int out, int err) const {
    return start([&](int report) { enter_and_exec(init_argv, envp, work_dir, *this, in, out, err, report); });
}

}  // namespace velmora
