#include "remote/telnet/service_telnet.hpp"

#include <spdlog/spdlog.h>

#include "base/sync.hpp"
#include "base/system/app_registry.hpp"
#include "base/task_hub.hpp"
#include "platform/service/service_device.hpp"

namespace velmora {

boost::asio::awaitable<void> TelnetService::handler_telnet_event(WsSocketPtr socket, std::string session_id,
                                                                 std::shared_ptr<TelnetContext> context,
                                                                 RespEventTelnet ev) {
    if (auto* os = std::get_if<RespEventTelnet::OsType>(&ev.kind)) {
        // The id is copied first: the update may begin on this thread.
        std::string device_id = context->device.read()->id;
        update_device_os_type(std::move(device_id), os->code);
    }
    if (auto* out = std::get_if<RespEventTelnet::Output>(&ev.kind)) {
        co_await ws_->send_bytes_wait(std::move(socket), ev.code(), session_id, out->bytes);
        co_return;
    }
    co_await ws_->send_msg_wait(std::move(socket), ev.code(), session_id, ev.payload_json());
}

void TelnetService::update_device_os_type(std::string device_id, std::int16_t code) {
    if (!update_os_) return;
    TaskGroup::global().spawn([](OsUpdater update, std::string id, std::int16_t code) -> boost::asio::awaitable<void> {
        auto op = update(std::move(id), code);
        auto failure = co_await failure_of(std::move(op));
        if (failure) spdlog::warn("[telnet] 更新设备系统类型失败: {}", *failure);
    }(update_os_, std::move(device_id), code));
}

VELMORA_INSTALLER(TelnetService, [](AppRegistry& app) {
    auto devices = app.require<DeviceService>();
    return std::make_shared<TelnetService>(app.require<WsManager>(),
                                           [devices](std::string id, std::int16_t code) -> boost::asio::awaitable<void> {
                                               co_await devices->update_os_type(std::move(id), code);
                                           });
});

}  // namespace velmora
