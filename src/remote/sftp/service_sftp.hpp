// Sends the file manager's events to the socket that asked, under the
// session id of the request they answer.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/model/ws/resp_event_sftp.hpp"
#include "platform/web/ws/handle/handle_base.hpp"

namespace velmora {

class WsManager;

class SftpService {
public:
    explicit SftpService(std::shared_ptr<WsManager> ws);
    // One message of the event's type; never fails.
    boost::asio::awaitable<void> handler_sftp_event(WsSocketPtr socket, WsMessage request, RespEventSftp ev) const;
    // The same without waiting: the socket queues the message.
    void send_event(const WsSocket& socket, const ReqSocketContext& request, const RespEventSftp& ev) const {
        send_event(socket, request.session_id, ev);
    }
    void send_event(const WsSocket& socket, const std::string& session_id, const RespEventSftp& ev) const;

private:
    std::shared_ptr<WsManager> ws_;
};

}  // namespace velmora
