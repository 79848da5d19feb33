#include "platform/module/shell/sandbox.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/module/shell/child_process.hpp"

namespace velmora {

const std::vector<std::string>& sandbox_private_dirs() {
    // /run holds the sockets of local services, which a read-only mount still lets one connect to.
    static const std::vector<std::string> dirs = {"/tmp", "/var/tmp", "/dev/shm", "/run"};
    return dirs;
}

namespace {

// Where the child stopped, reported through a pipe before exec.
enum Step : int { kNamespaces = 1, kIdMaps, kReadOnly, kTmpfs, kNoNewPrivs, kWorkDir, kExec };

struct Report {
    int step = 0;
    int err = 0;
};

const char* step_text(int step) {
    switch (step) {
        case kNamespaces: return "unshare";
        case kIdMaps: return "id map";
        case kReadOnly: return "read-only mounts";
        case kTmpfs: return "tmpfs";
        default: return "no_new_privs";
    }
}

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

// Runs in the forked child: only system calls on data made before the fork.
[[noreturn]] void enter_and_exec(const std::vector<char*>& argv, const std::vector<char*>& envp, const char* work_dir,
                                 const std::vector<std::string>& covered, const std::string& uid_map,
                                 const std::string& gid_map, int out, int err, int report) {
    auto die = [report](int step) {
        Report r{step, errno};
        (void)!::write(report, &r, sizeof r);
        ::_exit(127);
    };
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
    ::setpgid(0, 0);
    const int null = ::open("/dev/null", O_RDONLY);
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) die(kExec);

    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) != 0) die(kNamespaces);
    if (!write_file("/proc/self/setgroups", "deny") || !write_file("/proc/self/uid_map", uid_map) ||
        !write_file("/proc/self/gid_map", gid_map)) {
        die(kIdMaps);
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die(kReadOnly);
    struct mount_attr attr {};
    attr.attr_set = MOUNT_ATTR_RDONLY;
    if (::mount_setattr(AT_FDCWD, "/", AT_RECURSIVE, &attr, sizeof attr) != 0) die(kReadOnly);
    for (const auto& dir : covered) {
        if (!is_dir(dir.c_str())) continue;
        if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777,size=64m") != 0) die(kTmpfs);
    }
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) die(kNoNewPrivs);
    if (work_dir && ::chdir(work_dir) != 0) die(kWorkDir);
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(argv[0], argv.data(), envp.data());
    die(kExec);
}

}  // namespace

ChildProcess ChildProcess::spawn_readonly(const ExecCommand& cmd, const SandboxSpec& spec) {
    if (cmd.work_dir && !cmd.work_dir->starts_with('/')) {
        throw Error("failed to start local shell: working directory is not absolute: " + *cmd.work_dir);
    }
    std::vector<std::string> argv_s{cmd.program};
    argv_s.insert(argv_s.end(), cmd.args.begin(), cmd.args.end());
    auto env_s = cmd.environment();
    auto argv = c_strings(argv_s);
    auto envp = c_strings(env_s);
    // The data directory first: a private /tmp may cover it as well.
    std::vector<std::string> covered = spec.hidden;
    for (const auto& d : sandbox_private_dirs()) covered.push_back(d);
    const std::string uid_map = fmt::format("{} {} 1", ::geteuid(), ::geteuid());
    const std::string gid_map = fmt::format("{} {} 1", ::getegid(), ::getegid());
    const char* dir = cmd.work_dir ? cmd.work_dir->c_str() : nullptr;

    int out[2], err[2], report[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw Error(std::string("failed to start local shell: ") + std::strerror(errno));
    if (::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) {
        const int e = errno;
        for (int fd : {out[0], out[1]}) ::close(fd);
        throw Error(std::string("failed to start local shell: ") + std::strerror(e));
    }
    const pid_t pid = ::fork();
    if (pid == 0) enter_and_exec(argv, envp, dir, covered, uid_map, gid_map, out[1], err[1], report[1]);
    const int fork_errno = errno;
    for (int fd : {out[1], err[1], report[1]}) ::close(fd);
    if (pid < 0) {
        for (int fd : {out[0], err[0], report[0]}) ::close(fd);
        throw Error(std::string("failed to start local shell: ") + std::strerror(fork_errno));
    }
    Report r;
    ssize_t n;
    do {
        n = ::read(report[0], &r, sizeof r);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    ChildProcess child(pid, -1);
    child.stdout_ = out[0];
    child.stderr_ = err[0];
    if (n == static_cast<ssize_t>(sizeof r)) {
        child.reap();
        if (r.step == kWorkDir || r.step == kExec) {
            throw Error(std::string("failed to start local shell: ") + std::strerror(r.err));
        }
        throw SandboxUnavailable(fmt::format("{}: {}", step_text(r.step), std::strerror(r.err)));
    }
    child.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (child.pidfd_ >= 0) ::fcntl(child.pidfd_, F_SETFD, FD_CLOEXEC);
    return child;
}

}  // namespace velmora
