#include "remote/ssh/service_ssh_history.hpp"

#include <spdlog/spdlog.h>

#include "base/sync.hpp"
#include "base/system/app_registry.hpp"
#include "core/error.hpp"
#include "core/id_factory.hpp"
#include "core/utf8_util.hpp"
#include "platform/service/service_config_ssh.hpp"
#include "platform/service/service_device.hpp"
#include "remote/ssh/client_ssh_shell.hpp"

namespace asio = boost::asio;

namespace velmora {

const std::string SshHistoryService::kHistoryCommand =
    "sh -c '\n"
    "for f in ${HISTFILE:+\"$HISTFILE\"} \"$HOME/.bash_history\" \"$HOME/.zsh_history\"; do\n"
    "  [ -n \"$f\" ] && [ -f \"$f\" ] || continue\n"
    "  sed -e \"s/^: [0-9][0-9]*:[0-9][0-9]*;//\" \"$f\"\n"
    "done | tail -n 350\n"
    "'";

SshHistoryService::SshHistoryService(std::shared_ptr<ClientSessionFactory> factory,
                                     std::shared_ptr<DeviceService> devices, std::shared_ptr<ConfigSshService> configs)
    : factory_(std::move(factory)), devices_(std::move(devices)), configs_(std::move(configs)) {}

std::vector<std::string> SshHistoryService::parse_history_output(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        auto line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        start = nl == std::string_view::npos ? text.size() : nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Trailing white space goes, leading stays.
        auto trimmed = utf8_util::trim(line);
        if (trimmed.empty()) continue;
        auto end = static_cast<std::size_t>(trimmed.data() + trimmed.size() - line.data());
        out.emplace_back(line.substr(0, end));
    }
    return out;
}

asio::awaitable<std::vector<std::string>> SshHistoryService::get_cmd_history(std::string device_id) {
    auto session_id = id_factory::uuid();
    ClientSshShell shell(factory_);
    std::optional<std::string> error;
    try {
        auto device = co_await devices_->find_by_id(device_id);
        if (!device) throw Error("device not found for device_id: " + device_id);
        auto config = configs_->get_by_device_id(device_id);
        if (!config) throw Error("ssh config not found for device_id: " + device_id);
        auto context = std::make_shared<SshContext>(SshContext{*config, WindowSize{}, *device});
        co_await shell.open(session_id, context);
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (error) {
        spdlog::error("[ssh] get_cmd_history open error: {}", *error);
        co_return std::vector<std::string>{};
    }
    std::vector<std::string> lines;
    try {
        auto result = co_await shell.exec(kHistoryCommand, std::chrono::seconds(15));
        lines = parse_history_output(result.output);
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (error) spdlog::error("[ssh] get_cmd_history exec error: {}", *error);
    auto op = shell.close();
    co_await failure_of(std::move(op));
    co_return lines;
}

VELMORA_INSTALLER(SshHistoryService, [](AppRegistry& app) {
    return std::make_shared<SshHistoryService>(app.require<ClientSessionFactory>(), app.require<DeviceService>(),
                                               app.require<ConfigSshService>());
});

}  // namespace velmora
