#include "remote/sftp/service_sftp.hpp"

#include <spdlog/spdlog.h>

#include "base/system/app_registry.hpp"
#include "core/error.hpp"
#include "platform/web/ws/ws_manager.hpp"

namespace asio = boost::asio;

namespace velmora {

SftpService::SftpService(std::shared_ptr<WsManager> ws) : ws_(std::move(ws)) {}

void SftpService::send_event(const WsSocket& socket, const std::string& session_id, const RespEventSftp& ev) const {
    try {
        ws_->send_msg(socket, RespSocketContext{ev.code(), session_id, ev.to_payload()});
    } catch (const std::exception& e) {
        spdlog::warn("[sftp] event send failed type={} error={}", ev.code(), loggable(e));
    }
}

asio::awaitable<void> SftpService::handler_sftp_event(WsSocketPtr socket, WsMessage request, RespEventSftp ev) const {
    send_event(*socket, *request, ev);
    co_return;
}

VELMORA_INSTALLER(SftpService, [](AppRegistry& app) { return std::make_shared<SftpService>(app.require<WsManager>()); });

}  // namespace velmora
