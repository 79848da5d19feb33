// One command on a device without a kept shell: a fresh headless shell is
// opened, runs the command under a time limit and is closed again.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "remote/ssh/client_session_factory.hpp"
#include "remote/ssh/client_ssh_shell.hpp"
#include "remote/ssh/service_ssh_shell.hpp"

namespace velmora {

// Errors as plain text: "cannot run remote SSH against the local device",
// "device_id is empty", "device not found: {}", "config_ssh not found for device: {}".
boost::asio::awaitable<std::shared_ptr<SshContext>> resolve_ssh_shell_context(
    std::string device_id, std::shared_ptr<DeviceService> devices, std::shared_ptr<ConfigSshService> configs);

// The exit code and output of `command`; an open failure is the open-failure
// report, a command failure its text. The shell is closed on every way out,
// also when the caller abandons the call.
boost::asio::awaitable<SshShellExecResult> ssh_shell_open_exec_close(std::string command,
                                                                     std::chrono::seconds timeout,
                                                                     std::shared_ptr<SshContext> context,
                                                                     std::shared_ptr<ClientSessionFactory> factory,
                                                                     SshChunkCallback on_chunk = nullptr);
// The same run as the shell reports it: no exit code when the command ended
// without an exit status, and the output bytes as they came.
boost::asio::awaitable<SshExecResult> ssh_shell_open_exec_close_raw(std::string command, std::chrono::seconds timeout,
                                                                    std::shared_ptr<SshContext> context,
                                                                    std::shared_ptr<ClientSessionFactory> factory,
                                                                    SshChunkCallback on_chunk = nullptr);

}  // namespace velmora
