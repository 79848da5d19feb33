// Runs a program as another local user: a child that drops to that user with
// setuid before it executes the program, for tests of who may connect.
#pragma once

#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace velmora::test {

// The unprivileged account of Debian systems.
inline constexpr uid_t kNobodyUid = 65534;
inline constexpr gid_t kNogroupGid = 65534;

struct RunAsChild {
    pid_t pid = -1;
    int out = -1;  // the child's stdout and stderr

    // Everything the child writes until it ends, and its exit code.
    std::pair<int, std::string> finish() {
        std::string text;
        char buf[4096];
        for (ssize_t n; (n = ::read(out, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
        ::close(out);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), text};
    }
    // Never with a pid of -1 or 0: as root, kill(-1, ...) reaches every process of the machine.
    void kill() const {
        if (pid > 0) ::kill(pid, SIGKILL);
    }
};

// Starts `argv` (found on PATH) as `uid`/`gid` with HOME=/tmp.
inline RunAsChild start_as(uid_t uid, gid_t gid, std::vector<std::string> argv) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::string_view(*e).rfind("HOME=", 0) != 0) env.emplace_back(*e);
    env.emplace_back("HOME=/tmp");
    std::vector<char*> raw_args, raw_env;
    for (auto& a : argv) raw_args.push_back(a.data());
    raw_args.push_back(nullptr);
    for (auto& e : env) raw_env.push_back(e.data());
    raw_env.push_back(nullptr);
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return {};
    RunAsChild child;
    child.pid = ::fork();
    if (child.pid == 0) {
        // Only async-signal-safe calls between fork and exec: the parent has threads.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(pipe_fds[1], 1);
        ::dup2(pipe_fds[1], 2);
        ::close(pipe_fds[0]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(126);
        ::execvpe(raw_args[0], raw_args.data(), raw_env.data());
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    child.out = pipe_fds[0];
    return child;
}

inline std::pair<int, std::string> run_as(uid_t uid, gid_t gid, std::vector<std::string> argv) {
    return start_as(uid, gid, std::move(argv)).finish();
}

}  // namespace velmora::test
