#include "remote/ssh/ssh_shell_exec_core.hpp"

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/id_factory.hpp"
#include "core/utf8_util.hpp"
#include "platform/service/service_config_ssh.hpp"
#include "platform/service/service_device.hpp"
#include "remote/ssh/client_ssh_shell.hpp"

namespace asio = boost::asio;

namespace velmora {

asio::awaitable<std::shared_ptr<SshContext>> resolve_ssh_shell_context(std::string device_id,
                                                                       const DeviceService& devices,
                                                                       const ConfigSshService& configs) {
    if (device_id.empty()) throw Error("device_id is empty");
    if (device_id == "000000") throw Error("cannot run remote SSH against the local device");
    auto device = co_await devices.find_by_id(device_id);
    if (!device) throw Error(fmt::format("device not found: {}", device_id));
    auto config = configs.get_by_device_id(device_id);
    if (!config) throw Error(fmt::format("config_ssh not found for device: {}", device_id));
    co_return std::make_shared<SshContext>(SshContext{*config, WindowSize{}, *device});
}

asio::awaitable<SshOneShotResult> ssh_shell_open_exec_close(std::shared_ptr<ClientSessionFactory> factory,
                                                            std::shared_ptr<SshContext> context, std::string command,
                                                            std::chrono::seconds limit) {
    ClientSshShell shell(std::move(factory));
    // An open failure leaves nothing to close.
    co_await shell.open(id_factory::uuid(), std::move(context), 1);
    std::optional<SshExecResult> result;
    std::optional<std::string> failure;
    try {
        result = co_await shell.exec(std::move(command), limit);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    try {
        co_await shell.close();
    } catch (const std::exception&) {
    }
    if (failure) throw Error(*failure);
    co_return SshOneShotResult{result->exit_code.value_or(0), utf8_util::to_lossy(result->output)};
}

}  // namespace velmora
