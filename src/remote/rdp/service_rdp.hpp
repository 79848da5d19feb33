// The road of RDP session events to the viewer's socket.
#pragma once

#include <memory>
#include <string>

#include "core/model/ws/resp_event_rdp.hpp"
#include "platform/web/ws/ws_manager.hpp"

namespace velmora {

class RdpService {
public:
    explicit RdpService(std::shared_ptr<WsManager> ws) : ws_(std::move(ws)) {}

    // Types 80-87 with the session id, to this socket only. Frames and pointer
    // data go binary. Send failures are logged by the manager, never returned.
    void handler_rdp_event(const WsSocket& socket, const std::string& session_id, RespEventRdp ev) const;

private:
    std::shared_ptr<WsManager> ws_;
};

}  // namespace velmora
