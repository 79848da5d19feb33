#include "platform/service/service_serial.hpp"

#include "base/system/app_registry.hpp"
#include "core/json/format.hpp"

namespace velmora {

boost::asio::awaitable<void> SerialService::handler_serial_event(WsSocketPtr socket, std::string session_id,
                                                                 RespEventSerial ev) {
    if (auto* d = std::get_if<RespEventSerial::Data>(&ev.kind)) {
        co_await ws_->send_bytes_wait(std::move(socket), ev.code(), session_id, d->bytes);
        co_return;
    }
    std::string payload = "null";
    if (auto* f = std::get_if<RespEventSerial::Failed>(&ev.kind)) {
        payload.clear();
        json::format::append_quoted(payload, f->text);
    }
    co_await ws_->send_msg_wait(std::move(socket), ev.code(), session_id, payload);
}

VELMORA_INSTALLER(SerialService, [](AppRegistry& app) { return std::make_shared<SerialService>(app.require<WsManager>()); });

}  // namespace velmora
