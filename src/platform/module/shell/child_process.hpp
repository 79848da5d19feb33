// A started child process that leads its own process group. Its exit is
// observed without reaping it, so that the group can be signalled safely
// until `reap` (the zombie keeps the id from being reused).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <exception>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/module/shell/exec_command.hpp"

namespace velmora {

struct SandboxSpec;

// What a start failure's text is led by.
inline constexpr std::string_view kStartFailed = "failed to start local shell: ";
// A start failure's text without that lead, for callers that name the program themselves.
std::string start_failure_cause(const std::exception& e);
// The file the child's exec would run: names with a "/" as given, others
// from the directories of `path` (an empty entry is the working directory).
std::optional<std::string> find_program(const std::string& program, const std::string& path);

class ChildProcess {
public:
    // Standard input from /dev/null, output and errors to pipes, a new process
    // group. Throws "failed to start local shell: {}".
    static ChildProcess spawn_piped(const ExecCommand& cmd);
    // As `spawn_piped`, inside the sandbox (sandbox.hpp). Throws
    // SandboxUnavailable "failed to start local shell: {step}: {reason}" when
    // a step of its set-up fails, else as `spawn_piped`.
    static ChildProcess spawn_sandboxed(const ExecCommand& cmd, const SandboxSpec& spec);
    // The same; as `spawn_piped` only where the probe found that the kernel
    // refuses the sandbox (`sandbox_state`).
    static ChildProcess spawn_hidden(const ExecCommand& cmd, const SandboxSpec& spec);
    // A new session on the PTY slave `slave_fd` (its controlling terminal),
    // inside the sandbox of `hide` when given, as `spawn_hidden` does.
    // Throws Error with the system's text, or the failed set-up step's.
    static ChildProcess spawn_on_pty(const ExecCommand& cmd, int slave_fd, const SandboxSpec* hide = nullptr);
    // Standard input, output and errors to pipes, a new process group.
    // A program without "/" is looked up on the PATH of the child's own
    // environment. Inside the sandbox of `hide` when given, as `spawn_hidden`
    // does. Throws Error with the system's text.
    static ChildProcess spawn_stdio(const ExecCommand& cmd, const SandboxSpec* hide = nullptr);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    // A child still unreaped is killed with its group and reaped.
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    // The pipe ends (once each); -1 when there is none.
    int take_stdout();
    int take_stderr();
    int take_stdin();

    // Ends once the child has exited (it is not reaped).
    boost::asio::awaitable<void> async_wait_exit(boost::asio::any_io_executor ex);
    // Ends once the child has exited or `limit` has passed; true on exit.
    boost::asio::awaitable<bool> wait_exit_within(std::chrono::steady_clock::duration limit);
    // The same, blocking the calling thread.
    void wait_exit_blocking();
    // The same for at most `limit`; true on exit.
    bool wait_exit_blocking_for(std::chrono::milliseconds limit);
    // Reaps the exited child: its exit code, or nothing after a signal.
    // Throws Error when waiting fails. Later calls give the same result.
    std::optional<std::int32_t> reap();
    // SIGKILL to the whole group, while the child is not reaped; the text of
    // the failure otherwise.
    std::optional<std::string> kill_group();
    // SIGHUP to the whole group (in a sandbox, to every process of it), as a
    // terminal that goes away sends it: a shell then saves its history and
    // runs its EXIT trap.
    std::optional<std::string> hangup_group();
    // SIGTERM to the whole group (in a sandbox, to every process of it), the
    // polite request to end.
    std::optional<std::string> terminate_group();

private:
    // `cmd` with the share of the program's environment a process the
    // assistant starts inherits: every start given a sandbox hands on that one.
    static ExecCommand for_assistant(const ExecCommand& cmd);
    // Inside the sandbox, running `file`; standard input piped or /dev/null,
    // output and errors piped. Throws SandboxUnavailable naming a failed set-up step.
    static ChildProcess spawn_confined(const ExecCommand& cmd, const std::string& file, const SandboxSpec& spec,
                                       bool piped_stdin);
    std::optional<std::string> signal_group(int sig);
    ChildProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
    pid_t pid_ = -1;
    int pidfd_ = -1;
    int stdout_ = -1;
    int stderr_ = -1;
    int stdin_ = -1;
    std::shared_ptr<void> sandbox_network_;  // the sandbox's own network, while the child lives
    int status_word_ = -1;  // a sandbox's word of how its command ended
    std::mutex mutex_;  // orders signals against reaping
    bool reaped_ = false;
    std::optional<std::int32_t> code_;
};

}  // namespace velmora
