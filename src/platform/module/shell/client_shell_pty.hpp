// A local shell in a pseudo-terminal, connected to one terminal of the
// interface: open starts it, write types into it, set_window_size resizes it,
// close ends it. Events go to the caller's sink, one at a time, in order: on
// the terminal's own thread, or a typed key's echo on the thread that wrote
// the key.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/model/shell/context_shell.hpp"
#include "core/model/ws/resp_event.hpp"
#include "platform/module/shell/exec_command.hpp"

namespace velmora {

using ShellContext = ContextBase<ConfigShell>;
// Receives one shell event; an error it throws is ignored.
using ShellEventSink = std::function<boost::asio::awaitable<void>(RespEventShell)>;

class ClientShellPty {
public:
    struct Session;

    ClientShellPty();
    ~ClientShellPty();

    boost::asio::awaitable<void> open(std::shared_ptr<ShellContext> context, ShellEventSink sink);
    // The same running one command line of the context's shell in place of
    // the interactive shell.
    boost::asio::awaitable<void> open_command(std::shared_ptr<ShellContext> context, std::string command,
                                              ShellEventSink sink);
    boost::asio::awaitable<void> write(std::string bytes);
    boost::asio::awaitable<void> set_window_size(WindowSize size);
    boost::asio::awaitable<void> close();

    // Before open: the shell starts with the data directory hidden (a
    // terminal the assistant opens).
    void hide_data_dir();

    // The running shell's process id, while a session is stored.
    std::optional<pid_t> pid() const;
    // Whether the terminal reads lines without echoing them, as it does while
    // a program reads a password; none without an open session.
    std::optional<bool> hides_input() const;

    // The shell with its one-command arguments (for a command run in a PTY).
    static ExecCommand build_exec_command(const ConfigShell& config, const std::string& command);

private:
    boost::asio::awaitable<void> open_exec(std::shared_ptr<ShellContext> context, ExecCommand cmd,
                                           std::string shell_id, ShellEventSink sink);
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace velmora
