#include "remote/ssh/ssh_shell_exec_core.hpp"

#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/runtime.hpp"
#include "base/sync.hpp"
#include "core/error.hpp"
#include "core/id_factory.hpp"
#include "core/utf8_util.hpp"
#include "platform/service/service_config_ssh.hpp"
#include "platform/service/service_device.hpp"
#include "remote/ssh/client_ssh_shell.hpp"

namespace asio = boost::asio;

namespace velmora {

asio::awaitable<std::shared_ptr<SshContext>> resolve_ssh_shell_context(std::string device_id,
                                                                      std::shared_ptr<DeviceService> devices,
                                                                      std::shared_ptr<ConfigSshService> configs) {
    if (device_id == "000000") throw Error("cannot run remote SSH against the local device");
    if (device_id.empty()) throw Error("device_id is empty");
    auto device = co_await devices->find_by_id(device_id);
    if (!device) throw Error("device not found: " + device_id);
    auto config = configs->get_by_device_id(device_id);
    if (!config) throw Error("config_ssh not found for device: " + device_id);
    co_return std::make_shared<SshContext>(SshContext{*config, WindowSize{}, *device});
}

namespace {

// Closes the shell even when the awaiting caller is gone, so an abandoned
// command never leaves its channel open.
struct CloseOnExit {
    std::shared_ptr<ClientSshShell> shell;
    ~CloseOnExit() {
        if (!shell) return;
        auto close = [](std::shared_ptr<ClientSshShell> s) -> asio::awaitable<void> {
            auto op = s->close();
            co_await failure_of(std::move(op));
        };
        asio::co_spawn(runtime::io(), close(std::move(shell)), asio::detached);
    }
};

}  // namespace

asio::awaitable<SshShellExecResult> ssh_shell_open_exec_close(std::string command, std::chrono::seconds timeout,
                                                             std::shared_ptr<SshContext> context,
                                                             std::shared_ptr<ClientSessionFactory> factory,
                                                             SshChunkCallback on_chunk) {
    auto raw = co_await ssh_shell_open_exec_close_raw(std::move(command), timeout, std::move(context),
                                                      std::move(factory), std::move(on_chunk));
    co_return SshShellExecResult::from(std::move(raw));
}

asio::awaitable<SshExecResult> ssh_shell_open_exec_close_raw(std::string command, std::chrono::seconds timeout,
                                                            std::shared_ptr<SshContext> context,
                                                            std::shared_ptr<ClientSessionFactory> factory,
                                                            SshChunkCallback on_chunk) {
    auto shell = std::make_shared<ClientSshShell>(std::move(factory));
    // Share mode: the shell rides the device's shared connection.
    co_await shell->open(id_factory::uuid(), std::move(context), 1);
    CloseOnExit closer{shell};
    std::optional<SshExecResult> result;
    std::optional<std::string> failure;
    try {
        result = co_await shell->exec(std::move(command), timeout, std::move(on_chunk));
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // On the way out the close is awaited, so the caller sees the channel gone.
    closer.shell.reset();
    auto close = shell->close();
    co_await failure_of(std::move(close));
    if (failure) throw Error(*failure);
    co_return std::move(*result);
}

}  // namespace velmora
