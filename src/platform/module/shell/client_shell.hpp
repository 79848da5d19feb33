// One command line run through the user's shell without a terminal: output of
// both pipes streamed to a callback, the whole process group killable, the exit
// published to any number of waiters.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/sync.hpp"
#include "core/model/shell/context_shell.hpp"
#include "platform/module/shell/exec_command.hpp"

namespace velmora {

struct SandboxSpec;

// How a command ended: its exit code (0-255), or nothing when a signal ended
// it or waiting for it failed.
using ShellExit = std::optional<std::int32_t>;

using ShellOutputCallback = std::function<boost::asio::awaitable<void>(std::string chunk)>;

class ShellProcess {
public:
    struct State;
    explicit ShellProcess(std::shared_ptr<State> state) : state_(std::move(state)) {}

    // A process this class did not spawn (one in a terminal, say): its owner
    // acts on `kill` and tells its end through `publish`.
    struct Bridge;
    static Bridge bridged(std::optional<pid_t> pid);

    std::optional<pid_t> pid() const;
    // Asks the supervisor to kill the process group; returns at once.
    void kill() const;
    bool kill_requested() const;
    // Nothing while the command runs; then how it ended.
    std::optional<ShellExit> exit_status() const;
    // Waits until the exit is published; throws
    // "local shell exit notification lost: {}" when it never will be.
    boost::asio::awaitable<ShellExit> wait_exit() const;

private:
    std::shared_ptr<State> state_;
};

struct ShellProcess::Bridge {
    ShellProcess process;
    CancelToken kill;
    std::function<void(ShellExit)> publish;
};

class ClientShell {
public:
    // Starts `command` under the configuration's shell. Throws Error.
    static ShellProcess spawn(const Shared<ConfigShell>& config, const std::string& command,
                              ShellOutputCallback on_output);
    // The same with the data directory hidden (a command the assistant starts).
    static ShellProcess spawn_hidden(const Shared<ConfigShell>& config, const std::string& command,
                                     ShellOutputCallback on_output);
    // The same inside the read-only sandbox; throws SandboxUnavailable when a
    // step of its set-up fails (the kernel refusing it too).
    static ShellProcess spawn_readonly(const Shared<ConfigShell>& config, const std::string& command,
                                       const SandboxSpec& sandbox, ShellOutputCallback on_output);
    // The shell with ["-c"|"-lc", command]; throws "shell.exe is not set".
    static ExecCommand build_exec_command(const ConfigShell& config, const std::string& command);
};

}  // namespace velmora
