/* The first process of an assistant's sandbox, executed by the process that
 * set the sandbox up: velmora-sandbox-init FILE ARGV0 [ARG...], with the
 * command's environment. It runs FILE as the namespace's second process, so
 * that the command gets the signals a first process ignores (a Ctrl-C, a
 * SIGTERM or SIGHUP sent to its group), reaps every orphan, and ends with the
 * command: its wait status goes to the word descriptor, its exit code (128
 * plus the signal's number after a signal) is the init's own. The signals
 * that stop a command, sent to the init alone, reach every process of the
 * sandbox. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sandbox_init.h"

/* The signals it passes on: those that stop a command or close its terminal. */
static const int kForwarded[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};

int main(int argc, char** argv, char** envp) {
    /* No process of the sandbox may read this one's memory or descriptors. */
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0 || argc < 3) return 127;
    /* Taken one at a time below, none lost between two waits. */
    sigset_t taken, before;
    sigemptyset(&taken);
    for (size_t i = 0; i < sizeof kForwarded / sizeof kForwarded[0]; ++i) sigaddset(&taken, kForwarded[i]);
    sigaddset(&taken, SIGCHLD);
    if (sigprocmask(SIG_BLOCK, &taken, &before) != 0) return 127;
    struct SandboxInitReport report = {kSandboxInitExecStep, 0, -1};
    const pid_t command = fork();
    if (command == 0) {
        close(kSandboxInitWordFd);
        sigprocmask(SIG_SETMASK, &before, NULL);
        /* Closed by a successful exec: the parent reads the pipe's end as success. */
        fcntl(kSandboxInitReportFd, F_SETFD, FD_CLOEXEC);
        execve(argv[1], argv + 2, envp);
        report.err = errno;
        (void)!write(kSandboxInitReportFd, &report, sizeof report);
        _exit(127);
    }
    if (command < 0) {
        report.err = errno;
        (void)!write(kSandboxInitReportFd, &report, sizeof report);
        return 127;
    }
    /* The command's streams and the report close with the command alone. */
    syscall(SYS_close_range, 0, 2, 0);
    syscall(SYS_close_range, kSandboxInitReportFd, ~0U, 0);
    for (;;) {
        siginfo_t info;
        const int sig = sigwaitinfo(&taken, &info);
        if (sig < 0) {
            if (errno == EINTR) continue;
            return 127;
        }
        if (sig != SIGCHLD) {
            /* Sent to this process, for the command: passed on to every
             * process of the namespace, whatever group or session it is in
             * (one that left with setsid too). A terminal's own signal has
             * reached its foreground group already. */
            if (info.si_code != SI_KERNEL) kill(-1, sig);
            continue;
        }
        for (;;) {
            int status = 0;
            const pid_t ended = waitpid(-1, &status, WNOHANG);
            if (ended == command) {
                /* The first process of a namespace cannot end by a signal of
                 * its own: the parent reads how the command ended from the word. */
                (void)!write(kSandboxInitWordFd, &status, sizeof status);
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (ended == 0) break;
            if (ended < 0 && errno != EINTR) return 127;
        }
    }
}
