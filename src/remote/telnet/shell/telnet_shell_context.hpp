// The device row and Telnet settings a headless Telnet shell logs in with,
// shared by the Telnet collector and the assistant's client pool.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "remote/telnet/shell/client_telnet_shell.hpp"

namespace velmora {

class ConfigTelnetService;
class DeviceService;

// Errors as plain text, checked in this order: "device_id is empty",
// "cannot run remote Telnet against the local device", the lookup's own
// error, "device not found: {}", "config_telnet not found for device: {}".
boost::asio::awaitable<TelnetTarget> resolve_telnet_shell_context(std::string device_id, const DeviceService& devices,
                                                                  const ConfigTelnetService& configs);

}  // namespace velmora
