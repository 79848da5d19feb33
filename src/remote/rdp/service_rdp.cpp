#include "remote/rdp/service_rdp.hpp"

#include "base/system/app_registry.hpp"

namespace velmora {

void RdpService::handler_rdp_event(const WsSocket& socket, const std::string& session_id, RespEventRdp ev) const {
    const std::int16_t type = ev.code();
    if (ev.is_binary()) {
        auto& bytes = std::holds_alternative<RespEventRdp::Frame>(ev.kind)
                          ? std::get<RespEventRdp::Frame>(ev.kind).bytes
                          : std::get<RespEventRdp::Pointer>(ev.kind).bytes;
        RespSocketBinContext msg{type, session_id, std::string(bytes.begin(), bytes.end())};
        ws_->send_bin(socket, msg);
        return;
    }
    RespSocketContext msg{type, session_id, ev.payload()};
    ws_->send_msg(socket, msg);
}

VELMORA_INSTALLER(RdpService, [](AppRegistry& app) { return std::make_shared<RdpService>(app.require<WsManager>()); });

}  // namespace velmora
