#include "remote/forward/forward_manager.hpp"

#include <spdlog/spdlog.h>

#include <mutex>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/runtime.hpp"
#include "base/sync.hpp"
#include "base/system/app_registry.hpp"
#include "core/error.hpp"
#include "core/json/codec.hpp"
#include "platform/service/device_cascade.hpp"
#include "platform/service/service_config_ssh.hpp"
#include "platform/service/service_device.hpp"
#include "platform/service/service_port_forward.hpp"
#include "platform/web/ws/ws_manager.hpp"
#include "remote/forward/client_forward.hpp"

namespace asio = boost::asio;

namespace velmora {

// The running table. Every stop of a rule and every start that supersedes an
// earlier one moves the rule's generation on; a start that finishes after
// its generation moved stops its own forward instead of entering the table,
// so overlapping starts and stops never leave a forward running unlisted.
struct ForwardManager::Clients {
    mutable std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<ClientForward>> running;
    std::unordered_map<std::string, std::uint64_t> generation;
};

ForwardManager::ForwardManager(std::shared_ptr<WsManager> ws, std::shared_ptr<DeviceService> devices,
                               std::shared_ptr<ConfigSshService> configs, std::shared_ptr<PortForwardService> forwards,
                               std::shared_ptr<ClientSessionFactory> factory)
    : ws_(std::move(ws)),
      devices_(std::move(devices)),
      configs_(std::move(configs)),
      forwards_(std::move(forwards)),
      factory_(std::move(factory)),
      clients_(std::make_shared<Clients>()) {}

ForwardManager::~ForwardManager() = default;

asio::awaitable<void> ForwardManager::start() {
    auto self = shared_from_this();
    asio::co_spawn(runtime::io(), [self]() -> asio::awaitable<void> { co_await self->start_unstarted_enabled(std::set<std::string>()); },
                   asio::detached);
    co_return;
}

RespSocketContext ForwardManager::build_resp(std::string rule_id, RespEventForward event) {
    RespSocketContext msg;
    msg.session_id = std::move(rule_id);
    std::visit(
        [&](auto& ev) {
            using T = std::decay_t<decltype(ev)>;
            if constexpr (std::is_same_v<T, RespEventForward::Started>) {
                msg.type = 70;
                msg.payload = json::Value(nlohmann::json(static_cast<unsigned>(ev.port)));
            } else if constexpr (std::is_same_v<T, RespEventForward::Stopped>) {
                msg.type = 71;
            } else if constexpr (std::is_same_v<T, RespEventForward::Failed>) {
                msg.type = 72;
                msg.payload = json::Value(nlohmann::json(std::move(ev.text)));
            } else if constexpr (std::is_same_v<T, RespEventForward::Lost>) {
                // Taken by the forward; shown as what it means should it pass.
                msg.type = 72;
                msg.payload = json::Value(nlohmann::json("SSH connection closed"));
            } else {
                msg.type = 73;
                msg.payload = json::to_value(ev.step);
            }
        },
        event.kind);
    return msg;
}

void ForwardManager::notify(const std::string& rule_id, std::int16_t status, RespEventForward event) const {
    forwards_->set_status(rule_id, status);
    ws_->broadcast_all(build_resp(rule_id, std::move(event)));
}

ForwardEventHandler ForwardManager::make_handler(std::string rule_id) const {
    auto ws = ws_;
    return [ws, rule_id = std::move(rule_id)](RespEventForward event) -> asio::awaitable<void> {
        ws->broadcast_all(build_resp(rule_id, std::move(event)));
        co_return;
    };
}

asio::awaitable<std::shared_ptr<SshContext>> ForwardManager::build_context(const Rule& rule) const {
    auto device = co_await devices_->find_by_id(rule.device_id);
    if (!device) throw Error("device not found for device_id: " + rule.device_id);
    auto config = configs_->get_by_device_id(rule.device_id);
    if (!config) throw Error("ssh config not found for device_id: " + rule.device_id);
    co_return std::make_shared<SshContext>(SshContext{*config, WindowSize{}, *device});
}

asio::awaitable<void> ForwardManager::start_rule(Rule rule) const {
    std::string id = rule.id;
    co_await stop_existing(id);
    std::uint64_t generation;
    {
        std::lock_guard g(clients_->mutex);
        generation = clients_->generation[id];
    }
    std::shared_ptr<ClientForward> forward;
    std::uint16_t port = 0;
    std::optional<std::string> failure;
    // A running forward whose connection ends is out of the table and the
    // rule failed, unless a later stop or start took the rule over.
    ForwardLostHandler lost = [weak = weak_from_this(), id, generation](std::string text) {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard g(self->clients_->mutex);
            if (self->clients_->generation[id] != generation) return;
            ++self->clients_->generation[id];
            self->clients_->running.erase(id);
        }
        self->notify(id, PortForwardService::kFailed, RespEventForward{RespEventForward::Failed{std::move(text)}});
    };
    try {
        auto context = co_await build_context(rule);
        forward = std::make_shared<ClientForward>(id, factory_);
        port = co_await forward->start(std::move(rule), std::move(context), make_handler(id), std::move(lost));
    } catch (const std::exception& e) {
        failure = e.what();
    }
    bool current;
    {
        std::lock_guard g(clients_->mutex);
        current = clients_->generation[id] == generation;
        if (current && !failure) clients_->running.insert_or_assign(id, forward);
    }
    if (!current) {
        // A later stop or start of the rule took over while this one ran: it
        // reports the rule, and this forward must not outlive it.
        if (!failure) {
            if (auto err = co_await failure_of(forward->stop())) spdlog::warn("[ssh] forward 停止隧道失败 {}: {}", id, *err);
        }
        co_return;
    }
    if (failure) {
        notify(id, PortForwardService::kFailed, RespEventForward{RespEventForward::Failed{*failure}});
    } else {
        notify(id, PortForwardService::kRunning, RespEventForward{RespEventForward::Started{port}});
    }
}

asio::awaitable<void> ForwardManager::stop_existing(std::string rule_id) const {
    std::shared_ptr<ClientForward> forward;
    {
        std::lock_guard g(clients_->mutex);
        ++clients_->generation[rule_id];
        auto it = clients_->running.find(rule_id);
        if (it == clients_->running.end()) co_return;
        forward = std::move(it->second);
        clients_->running.erase(it);
    }
    if (auto err = co_await failure_of(forward->stop())) {
        spdlog::warn("[ssh] forward 停止隧道失败 {}: {}", rule_id, *err);
    }
}

bool ForwardManager::is_running(const std::string& rule_id) const {
    std::lock_guard g(clients_->mutex);
    return clients_->running.contains(rule_id);
}

std::size_t ForwardManager::running_count() const {
    std::lock_guard g(clients_->mutex);
    return clients_->running.size();
}

asio::awaitable<void> ForwardManager::start_unstarted_enabled(std::set<std::string> skip) const {
    std::vector<Shared<Rule>> rules;
    std::optional<std::string> error;
    try {
        rules = co_await forwards_->find_all();
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (error) {
        spdlog::warn("[ssh] forward 启动加载规则失败: {}", *error);
        co_return;
    }
    for (const auto& row : rules) {
        Rule rule = row.get();
        if (!rule.enabled || skip.contains(rule.id) || is_running(rule.id)) continue;
        co_await start_rule(std::move(rule));
    }
}

asio::awaitable<void> ForwardManager::sync_rule(Rule rule) const {
    if (rule.enabled) {
        co_await start_rule(std::move(rule));
    } else {
        co_await stop_rule(std::move(rule.id));
    }
}

asio::awaitable<void> ForwardManager::stop_rule(std::string rule_id) const {
    co_await stop_existing(rule_id);
    notify(rule_id, PortForwardService::kStopped, RespEventForward{RespEventForward::Stopped{}});
    std::set<std::string> skip;
    skip.insert(rule_id);
    co_await start_unstarted_enabled(std::move(skip));
}

asio::awaitable<void> ForwardManager::stop_by_device_id(std::string device_id) const {
    auto rules = forwards_->select_by_device(device_id);
    std::set<std::string> skip;
    for (const auto& r : rules) skip.insert(r.id);
    for (const auto& r : rules) {
        co_await stop_existing(r.id);
        notify(r.id, PortForwardService::kStopped, RespEventForward{RespEventForward::Stopped{}});
        co_await start_unstarted_enabled(skip);
    }
}

VELMORA_COMPONENT(ForwardManager, 200, [](AppRegistry& app) {
    return std::make_shared<ForwardManager>(app.require<WsManager>(), app.require<DeviceService>(),
                                            app.require<ConfigSshService>(), app.require<PortForwardService>(),
                                            app.require<ClientSessionFactory>());
});

// Deleting a device stops its running forwards before its rows go.
namespace {
asio::awaitable<std::vector<dao_unit::Step>> stop_device_forwards(AppRegistry* app, std::string device_id) {
    if (auto manager = app->get<ForwardManager>()) co_await manager->stop_by_device_id(std::move(device_id));
    co_return std::vector<dao_unit::Step>{};
}
const bool cascade_registered = [] {
    device_cascade_entries().push_back([](AppRegistry& app) -> DeviceCascade {
        return [app = &app](std::string device_id) { return stop_device_forwards(app, std::move(device_id)); };
    });
    return true;
}();
}  // namespace

}  // namespace velmora
