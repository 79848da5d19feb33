#include "platform/module/shell/sandbox.hpp"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/seccomp.h>
#include <sys/socket.h>
#include <pthread.h>
#include <linux/close_range.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/data_dir.hpp"
#include "core/sandbox_namespaces.hpp"
#include "platform/module/shell/child_process.hpp"
#include "platform/module/shell/sandbox_init.h"

namespace velmora {

namespace fs = std::filesystem;

const std::vector<std::string>& sandbox_private_dirs() {
    // /run holds the sockets of local services, which a read-only mount still lets one connect to.
    static const std::vector<std::string> dirs = {"/tmp", "/var/tmp", "/dev/shm", "/run"};
    return dirs;
}

SandboxSpec assistant_sandbox(bool read_only, std::vector<std::string> shown) {
    SandboxSpec spec;
    spec.read_only = read_only;
    spec.shown = std::move(shown);
    try {
        const auto dir = data_dir::from_env();
        if (dir.is_absolute()) spec.hidden.push_back(dir.lexically_normal().string());
    } catch (const std::exception&) {
    }
    return spec;
}

void note_not_hidden(const SandboxUnavailable& refusal) {
    static std::atomic<bool> said{false};
    if (said.exchange(true)) return;
    spdlog::warn("[shell] 内核拒绝命名空间, 数据目录未对助手启动的进程隐藏 error={}", refusal.what());
}

namespace {

bool write_file(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

bool is_dir(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// `path` is `dir` or lies below it (both lexically normal and absolute).
bool within(const fs::path& path, const fs::path& dir) {
    auto p = path.begin();
    for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
        if (d->empty()) continue;  // the trailing "" of "/a/"
        if (p == path.end() || *p != *d) return false;
    }
    return true;
}

fs::path resolved(const std::string& path) {
    std::error_code ec;
    auto r = fs::weakly_canonical(path, ec);
    return ec ? fs::path(path).lexically_normal() : r;
}

#if defined(__x86_64__)
constexpr std::uint32_t kNativeArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kNativeArch = AUDIT_ARCH_AARCH64;
#elif defined(__riscv) && __riscv_xlen == 64
constexpr std::uint32_t kNativeArch = AUDIT_ARCH_RISCV64;
#else
#error "the assistant's system call filter knows no native architecture here"
#endif

// The assistant's commands open no Unix-domain socket: the way to the
// services the user runs (a session bus, tmux, an agent) and to hand a
// descriptor to a process outside. A pair of connected stream sockets stays
// for local IPC; a datagram pair does not, as it can send to any named
// datagram socket. io_uring and other system call tables (i386, x32) would
// make the same calls past the filter.
std::vector<sock_filter> command_filter() {
    constexpr std::uint32_t kDeny = SECCOMP_RET_ERRNO | EPERM;
    constexpr std::uint32_t kArg0 = offsetof(seccomp_data, args[0]);  // the low half, little-endian
    constexpr std::uint32_t kArg1 = offsetof(seccomp_data, args[1]);
    std::vector<sock_filter> p = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kNativeArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
#if defined(__x86_64__)
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, __X32_SYSCALL_BIT, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
#endif
    };
    std::vector<std::size_t> to_deny;  // jumps whose true branch is the refusal at the end
    auto deny_if = [&](std::uint32_t k) {
        to_deny.push_back(p.size());
        p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, k, 0, 0));
    };
    deny_if(__NR_io_uring_setup);
    deny_if(__NR_io_uring_enter);
    deny_if(__NR_io_uring_register);
    p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3));
    p.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArg0));
    deny_if(AF_UNIX);
    p.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socketpair, 0, 5));
    p.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArg0));
    p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_UNIX, 0, 3));
    p.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArg1));
    p.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0xf));  // the type, without SOCK_NONBLOCK and SOCK_CLOEXEC
    deny_if(SOCK_DGRAM);
    p.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    p.push_back(BPF_STMT(BPF_RET | BPF_K, kDeny));
    for (const auto at : to_deny) p[at].jt = static_cast<std::uint8_t>(p.size() - 2 - at);
    return p;
}

// The init's file beside the program's own, opened once: a sandbox's first
// process executes it by this descriptor, whatever its mounts show.
int sandbox_init(std::string& error) {
    static std::mutex mu;
    static int fd = -1;
    std::lock_guard lock(mu);
    if (fd >= 0) return fd;
    std::error_code ec;
    const auto exe = fs::read_symlink("/proc/self/exe", ec);
    const fs::path path = exe.parent_path() / VELMORA_SANDBOX_INIT_NAME;
    fd = ec ? -1 : ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) {
        error = fmt::format("the sandbox's init {} cannot be opened: {}", path.string(),
                            ec ? ec.message() : std::strerror(errno));
    }
    return fd;
}

}  // namespace

static_assert(static_cast<int>(SandboxEntry::kExec) == static_cast<int>(kSandboxInitExecStep) &&
                  sizeof(SandboxEntry::Report) == sizeof(SandboxInitReport),
              "the init reports as the sandbox's first process does");

SandboxEntry::SandboxEntry(const SandboxSpec& spec)
    : read_only_(spec.read_only),
      hidden_(spec.hidden),
      uid_map_(fmt::format("{} {} 1", ::geteuid(), ::geteuid())),
      gid_map_(fmt::format("{} {} 1", ::getegid(), ::getegid())) {
    // The data directory first: a private /tmp may cover it as well.
    covered_ = spec.hidden;
    if (read_only_) {
        for (const auto& d : sandbox_private_dirs()) covered_.push_back(d);
    }
    std::error_code ec;
    here_ = fs::current_path(ec).string();
    std::vector<Shown> asked;
    for (const auto& p : spec.shown_read_only) asked.push_back({p, false});
    for (const auto& p : spec.shown) asked.push_back({p, true});
    for (const auto& [shown, writable] : asked) {
        const fs::path target = fs::path(shown).lexically_normal();
        const std::string* under = nullptr;
        for (const auto& h : spec.hidden) {
            // Strictly below: showing the hidden folder itself would show all of it.
            const fs::path dir = fs::path(h).lexically_normal();
            if (within(target, dir) && !within(dir, target)) under = &h;
        }
        if (!under || !is_dir(target.c_str())) continue;
        // Every folder from the hidden one down to the shown one, made in the empty tmpfs.
        fs::path at = fs::path(*under).lexically_normal();
        for (const auto& part : target.lexically_relative(at)) {
            at /= part;
            if (std::find(make_dirs_.begin(), make_dirs_.end(), at.string()) == make_dirs_.end()) {
                make_dirs_.push_back(at.string());
            }
        }
        shown_.push_back({target.string(), writable});
    }
    // A folder is mounted before those inside it, which would otherwise be covered.
    std::stable_sort(shown_.begin(), shown_.end(), [](const Shown& a, const Shown& b) { return a.path < b.path; });
    if (!spec.unix_sockets) filter_ = command_filter();
    init_ = sandbox_init(init_error_);
    trees_.assign(shown_.size(), -1);
}

const char* SandboxEntry::step_text(int step) {
    switch (step) {
        case kNamespaces: return "unshare";
        case kIdMaps: return "id map";
        case kReadOnly: return "read-only mounts";
        case kTmpfs: return "tmpfs";
        case kShown: return "bind mounts";
        case kProc: return "proc";
        case kLock: return "nested namespaces";
        case kCaps: return "capabilities";
        case kFilter: return "system call filter";
        case kRecord: return "the sandbox's record";
        default: return "no_new_privs";
    }
}

std::string SandboxEntry::failure_text(const Report& r) {
    // Without its record the listener could not tell the sandbox's connections: it did not run.
    if (r.step == kFilter || r.step == kRecord) return fmt::format("{}: {}", step_text(r.step), std::strerror(r.err));
    return std::strerror(r.err);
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

bool write_ids(const std::string& uid_map, const std::string& gid_map) {
    return write_file("/proc/self/setgroups", "deny") && write_file("/proc/self/uid_map", uid_map) &&
           write_file("/proc/self/gid_map", gid_map);
}

// Bounding, ambient, inheritable, permitted and effective sets all empty:
// after exec even uid 0 holds nothing.
bool drop_capabilities() {
    for (int cap = 0; cap < 64; ++cap) {
        if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) {
            if (errno == EINVAL) break;  // past the last capability
            return false;
        }
    }
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) return false;
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    return ::syscall(SYS_capset, &head, data) == 0;
}

}  // namespace

SandboxEntry::Started SandboxEntry::start(const std::function<void(int report)>& body) const {
    if (init_ < 0) throw Error(init_error_);
    int report[2], go[2];
    if (::pipe2(report, O_CLOEXEC) != 0) throw Error(std::strerror(errno));
    if (::pipe2(go, O_CLOEXEC) != 0) {
        const int e = errno;
        for (int fd : report) ::close(fd);
        throw Error(std::strerror(e));
    }
    int word[2];
    if (::pipe2(word, O_CLOEXEC) != 0) {
        const int e = errno;
        for (int fd : report) ::close(fd);
        for (int fd : go) ::close(fd);
        throw Error(std::strerror(e));
    }
    go_[0] = go[0];
    go_[1] = go[1];
    status_[0] = word[0];
    status_[1] = word[1];
    Started started;
    int clone_errno = 0;
    int pidfd = -1;
    const std::function<void()> job = [&] {
        CloneArgs args{};
        args.flags = CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWPID | CLONE_PIDFD | (read_only_ ? CLONE_NEWNET : 0);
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
    {
        auto& spawner = Spawner::get();
        SpawnTurn turn(spawner);
        spawner.run(job);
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
        const std::string text = std::strerror(clone_errno);
        if (clone_errno == EPERM || clone_errno == EINVAL || clone_errno == ENOSPC || clone_errno == EUSERS ||
            clone_errno == ENOSYS) {
            throw SandboxUnavailable("unshare: " + text);
        }
        throw Error(text);
    }
    started.pidfd = pidfd;
    started.status_fd = word[0];
    Report r;
    bool reported = read_report(report[0], r);
    if (reported && r.step == kReady) {
        // Recorded before the command runs: the listener knows it from its first connection.
        // The child's own /proc, by its descriptor number (the report's second field).
        const int proc = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, r.err, 0));
        if (proc >= 0) started.ns = sandbox_namespaces::add(started.pid, proc);
        if (started.ns == 0) {
            // Unrecorded, its connections would be taken for the user's: the
            // child reads the closed pipe as its end.
            r = Report{kRecord, errno};
        } else {
            (void)!::write(go[1], "g", 1);
            reported = read_report(report[0], r);
        }
    }
    ::close(go[1]);
    ::close(report[0]);
    if (reported) started.failure = r;
    return started;
}

SandboxEntry::Step SandboxEntry::enter(int report) const noexcept {
    if (!write_ids(uid_map_, gid_map_)) return kIdMaps;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return kReadOnly;
    if (read_only_) {
        struct mount_attr attr {};
        attr.attr_set = MOUNT_ATTR_RDONLY;
        if (::mount_setattr(AT_FDCWD, "/", AT_RECURSIVE, &attr, sizeof attr) != 0) return kReadOnly;
    }
    // Copies of the shown folders taken before the tmpfs covers them; a mount
    // made out here could not be bound in this namespace.
    for (std::size_t i = 0; i < shown_.size(); ++i) {
        trees_[i] = ::open_tree(AT_FDCWD, shown_[i].path.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE);
        if (trees_[i] < 0) return kShown;
        if (!shown_[i].writable) {
            // Locked as it is by the nested namespace below: no remount makes it writable again.
            struct mount_attr attr {};
            attr.attr_set = MOUNT_ATTR_RDONLY;
            if (::mount_setattr(trees_[i], "", AT_EMPTY_PATH | AT_RECURSIVE, &attr, sizeof attr) != 0) return kShown;
        }
    }
    for (const auto& dir : covered_) {
        if (!is_dir(dir.c_str())) continue;
        const char* options = read_only_ ? "mode=1777,size=64m" : "mode=0755,size=1m";
        if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options) != 0) return kTmpfs;
    }
    for (const auto& dir : make_dirs_) {
        if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return kShown;
    }
    for (std::size_t i = 0; i < shown_.size(); ++i) {
        if (::move_mount(trees_[i], "", AT_FDCWD, shown_[i].path.c_str(), MOVE_MOUNT_F_EMPTY_PATH) != 0) return kShown;
        ::close(trees_[i]);
    }
    if (!read_only_) {
        // What is written into the hidden folder would vanish with the namespace: refuse it instead.
        for (const auto& dir : hidden_) {
            if (!is_dir(dir.c_str())) continue;
            if (::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV,
                        nullptr) != 0) {
                return kTmpfs;
            }
        }
    }
    // This namespace's own processes only: the program's /proc/<pid>/root would reach the data directory.
    constexpr unsigned long kProcFlags = MS_NOSUID | MS_NODEV | MS_NOEXEC;
    if (::mount("proc", "/proc", "proc", kProcFlags, nullptr) != 0) return kProc;
    // Handed to the parent: the listener finds the sandbox's processes through it.
    const int own_proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (own_proc < 0) return kProc;
    // Mounts that come from a more privileged namespace are locked together:
    // none of the covers can be unmounted or bound apart from what it covers.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return kLock;
    if (!write_ids(uid_map_, gid_map_)) return kLock;
    // Read-only like the rest only now: the nested namespace's maps are written through it.
    if (read_only_ && ::mount(nullptr, "/proc", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | kProcFlags, nullptr) != 0) {
        return kReadOnly;
    }
    if (read_only_ && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return kNoNewPrivs;
    // Set while the capabilities that let it be set without no_new_privs are held.
    if (!filter_.empty()) {
        const sock_fprog prog{static_cast<unsigned short>(filter_.size()), const_cast<sock_filter*>(filter_.data())};
        if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0) return kFilter;
    }
    if (!drop_capabilities()) return kCaps;
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) return kCaps;
    // An inherited working folder still reaches what a mount now covers: enter it again by name.
    if (!here_.empty() && ::chdir(here_.c_str()) != 0) (void)!::chdir("/");
    // The parent records the namespace, then lets the command run; a parent
    // gone before that (the death signal set too late) leaves the pipe empty.
    const Report ready{kReady, own_proc};
    char word = 0;
    ::close(go_[1]);
    if (::write(report, &ready, sizeof ready) != static_cast<ssize_t>(sizeof ready) || ::read(go_[0], &word, 1) != 1) {
        return kExec;
    }
    return kNone;
}

void SandboxEntry::exec_under_init(char* const init_argv[], char* const envp[], int report) const noexcept {
    // Moved above the init's own numbers first: any of them may sit on one.
    const int exe = ::fcntl(init_, F_DUPFD_CLOEXEC, kSandboxInitFirstFree);
    const int word = ::fcntl(status_[1], F_DUPFD_CLOEXEC, kSandboxInitFirstFree);
    const int rep = ::fcntl(report, F_DUPFD_CLOEXEC, kSandboxInitFirstFree);
    if (exe < 0 || word < 0 || rep < 0) return;
    if (::dup2(word, kSandboxInitWordFd) < 0 || ::dup2(rep, kSandboxInitReportFd) < 0) return;
    ::close_range(kSandboxInitFirstFree, ~0U, CLOSE_RANGE_CLOEXEC);
    // A fresh program: nothing of this one's memory stays in the sandbox.
    ::syscall(SYS_execveat, exe, "", init_argv, envp, AT_EMPTY_PATH);
}

std::optional<std::string> SandboxEntry::hidden_work_dir(const std::string& dir) const {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return std::nullopt;
    const fs::path at = resolved(dir);
    for (const auto& h : hidden_) {
        if (within(at, resolved(h))) {
            return fmt::format("working directory {} is inside the data directory, which is hidden from the "
                               "assistant's commands",
                               dir);
        }
    }
    if (!read_only_) return std::nullopt;
    for (const auto& p : sandbox_private_dirs()) {
        if (within(at, resolved(p))) {
            return fmt::format(
                "working directory {} is hidden from the read-only shell (temporary folders are private to it)", dir);
        }
    }
    return std::nullopt;
}

namespace {

// Tells the parent through `report` which step failed, and ends the process.
[[noreturn]] void die(int report, int step) {
    SandboxEntry::Report r{step, errno};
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
    if (const auto step = entry.enter(report); step != SandboxEntry::kNone) die(report, step);
    if (work_dir && ::chdir(work_dir) != 0) die(report, SandboxEntry::kWorkDir);
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    entry.exec_under_init(init_argv.data(), envp.data(), report);
    die(report, SandboxEntry::kExec);
}

void close_all(std::initializer_list<int> fds) {
    for (int fd : fds) {
        if (fd >= 0) ::close(fd);
    }
}

}  // namespace

ChildProcess ChildProcess::spawn_confined(const ExecCommand& cmd, const std::string& file, const SandboxSpec& spec,
                                          bool piped_stdin) {
    if (spec.read_only && cmd.work_dir && !cmd.work_dir->starts_with('/')) {
        throw Error(std::string(kStartFailed) + "working directory is not absolute: " + *cmd.work_dir);
    }
    std::vector<std::string> argv_s{cmd.program};
    argv_s.insert(argv_s.end(), cmd.args.begin(), cmd.args.end());
    auto env_s = cmd.environment();
    auto init_s = SandboxEntry::init_argv(file, argv_s);
    auto init_argv = c_strings(init_s);
    auto envp = c_strings(env_s);
    const SandboxEntry entry(spec);
    const char* dir = cmd.work_dir ? cmd.work_dir->c_str() : nullptr;

    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    auto fail = [&](int e) {
        close_all({in[0], in[1], out[0], out[1], err[0], err[1]});
        return Error(std::string(kStartFailed) + std::strerror(e));
    };
    if ((piped_stdin && ::pipe2(in, O_CLOEXEC) != 0) || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        throw fail(errno);
    }
    SandboxEntry::Started started;
    try {
        started = entry.start([&](int report) {
            enter_and_exec(init_argv, envp, dir, entry, in[0], out[1], err[1], report);
        });
    } catch (...) {
        close_all({in[0], in[1], out[0], out[1], err[0], err[1]});
        throw;
    }
    close_all({in[0], out[1], err[1]});
    ChildProcess child(started.pid, started.pidfd);
    child.sandbox_ns_ = started.ns;
    child.status_word_ = started.status_fd;
    child.stdin_ = in[1];
    child.stdout_ = out[0];
    child.stderr_ = err[0];
    if (const auto& r = started.failure) {
        child.reap();
        if (SandboxEntry::refused(r->step)) {
            throw SandboxUnavailable(fmt::format("{}: {}", SandboxEntry::step_text(r->step), std::strerror(r->err)));
        }
        if (r->step == SandboxEntry::kWorkDir) {
            if (auto hidden = entry.hidden_work_dir(*cmd.work_dir)) throw Error(std::string(kStartFailed) + *hidden);
        }
        throw Error(std::string(kStartFailed) + SandboxEntry::failure_text(*r));
    }
    return child;
}

ChildProcess ChildProcess::spawn_sandboxed(const ExecCommand& cmd, const SandboxSpec& spec) {
    return spawn_confined(cmd, cmd.program, spec, false);
}

ChildProcess ChildProcess::spawn_hidden(const ExecCommand& cmd, const SandboxSpec& spec) {
    try {
        return spawn_sandboxed(cmd, spec);
    } catch (const SandboxUnavailable& e) {
        note_not_hidden(e);
    }
    return spawn_piped(cmd);
}

}  // namespace velmora
