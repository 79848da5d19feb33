#include "remote/telnet/shell/telnet_shell_context.hpp"

#include <fmt/format.h>

#include "core/error.hpp"
#include "platform/service/service_config_telnet.hpp"
#include "platform/service/service_device.hpp"

namespace velmora {

boost::asio::awaitable<TelnetTarget> resolve_telnet_shell_context(std::string device_id, const DeviceService& devices,
                                                                  const ConfigTelnetService& configs) {
    if (device_id.empty()) throw Error("device_id is empty");
    if (device_id == "000000") throw Error("cannot run remote Telnet against the local device");
    auto device = co_await devices.find_by_id(device_id);
    if (!device) throw Error(fmt::format("device not found: {}", device_id));
    auto config = configs.get_by_device_id(device_id);
    if (!config) throw Error(fmt::format("config_telnet not found for device: {}", device_id));
    co_return TelnetTarget{*config, *device};
}

}  // namespace velmora
