// One command on one inventory device without keeping a shell: resolve the
// device's SSH context, open a headless shell, run, close. Every failure is
// plain text (Error).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "remote/ssh/client_session_factory.hpp"

namespace velmora {

class DeviceService;
class ConfigSshService;

struct SshOneShotResult {
    std::int32_t exit_code = 0;  // 0 when the device reported none
    std::string output;          // UTF-8, ill-formed sequences replaced
};

// The device row and its `config_ssh` row; Error "device_id is empty",
// "cannot run remote SSH against the local device", the lookup's text,
// "device not found: {}" or "config_ssh not found for device: {}".
boost::asio::awaitable<std::shared_ptr<SshContext>> resolve_ssh_shell_context(std::string device_id,
                                                                              const DeviceService& devices,
                                                                              const ConfigSshService& configs);

// Opens a fresh headless shell on the connection shared under the device's
// session key (made when none is cached), runs `command` within `limit` and
// closes the shell. Error with the open-failure report or the command's text.
boost::asio::awaitable<SshOneShotResult> ssh_shell_open_exec_close(std::shared_ptr<ClientSessionFactory> factory,
                                                                   std::shared_ptr<SshContext> context,
                                                                   std::string command, std::chrono::seconds limit);

}  // namespace velmora
