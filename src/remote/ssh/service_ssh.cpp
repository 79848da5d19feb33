#include "remote/ssh/service_ssh.hpp"

#include <spdlog/spdlog.h>

#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "base/sync.hpp"
#include "base/system/app_registry.hpp"
#include "core/json/codec.hpp"
#include "core/model/ws/as_payload.hpp"
#include "core/model/ws/resp_event.hpp"
#include "platform/service/service_device.hpp"
#include "platform/web/ws/ws_manager.hpp"
#include "remote/ssh/service_ssh_history.hpp"

namespace asio = boost::asio;

namespace velmora {

struct SshService::History {
    mutable std::mutex mutex;
    std::unordered_map<std::string, std::vector<std::string>> by_device;
    // Devices whose history came back empty, said once: every open asks again.
    std::unordered_set<std::string> empty_said;
};

SshService::SshService(std::shared_ptr<WsManager> ws, std::shared_ptr<DeviceService> devices,
                       std::shared_ptr<SshHistoryService> history)
    : ws_(std::move(ws)),
      devices_(std::move(devices)),
      history_service_(std::move(history)),
      history_(std::make_shared<History>()) {}

SshService::~SshService() = default;

std::optional<std::string> SshService::resolve_device_id(const ReqSocketContext& open_msg) {
    try {
        return as_payload<SshOpen>(open_msg).device_id;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::vector<std::string>> SshService::get_history(const std::string& device_id) const {
    std::lock_guard g(history_->mutex);
    auto it = history_->by_device.find(device_id);
    if (it == history_->by_device.end()) return std::nullopt;
    return it->second;
}

asio::awaitable<void> SshService::handle_history(std::string device_id) {
    {
        std::lock_guard g(history_->mutex);
        if (history_->by_device.contains(device_id)) co_return;
    }
    if (!history_service_) co_return;
    auto lines = co_await history_service_->get_cmd_history(device_id);
    if (lines.empty()) {
        bool first = false;
        {
            std::lock_guard g(history_->mutex);
            first = history_->empty_said.insert(device_id).second;
        }
        if (first) spdlog::warn("[ssh] 获取历史命令为空 device_id: {}", device_id);
        co_return;
    }
    spdlog::info("[ssh] 历史命令加载完成 device_id: {}, 数量: {}", device_id, lines.size());
    std::lock_guard g(history_->mutex);
    history_->by_device[device_id] = std::move(lines);
}

asio::awaitable<void> SshService::update_device_os_type(std::string device_id, std::int16_t code) {
    auto op = devices_->update_os_type(std::move(device_id), code);
    if (auto failure = co_await failure_of(std::move(op))) spdlog::warn("[ssh] 更新设备系统类型失败: {}", *failure);
}

asio::awaitable<void> SshService::handler_ssh_event(WsSocketPtr socket, WsMessage open_msg, RespEventSsh ev) {
    std::string payload = "null";
    if (std::holds_alternative<RespEventSsh::Opened>(ev.kind)) {
        if (auto id = resolve_device_id(*open_msg)) {
            auto op = handle_history(*id);
            co_await failure_of(std::move(op));
        }
    } else if (auto* out = std::get_if<RespEventSsh::Output>(&ev.kind)) {
        co_await ws_->send_bytes_wait(std::move(socket), ev.code(), open_msg->session_id, out->bytes);
        co_return;
    } else if (auto* step = std::get_if<RespEventSsh::OpenStep>(&ev.kind)) {
        payload = json::to_text(step->step);
    } else if (auto* os = std::get_if<RespEventSsh::OsType>(&ev.kind)) {
        if (auto id = resolve_device_id(*open_msg)) co_await update_device_os_type(*id, os->code);
        payload = std::to_string(os->code);
    }
    co_await ws_->send_msg_wait(std::move(socket), ev.code(), open_msg->session_id, payload);
}

VELMORA_INSTALLER(SshService, [](AppRegistry& app) {
    return std::make_shared<SshService>(app.require<WsManager>(), app.require<DeviceService>(),
                                        app.require<SshHistoryService>());
});

}  // namespace velmora
