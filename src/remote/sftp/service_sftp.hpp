// Sends the file manager's events to the socket that asked, under the
// session id of the request they answer, and keeps the user and group names
// of each device, loaded in the background at a session's first open.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/base_app.hpp"
#include "core/model/ws/resp_event_sftp.hpp"
#include "core/system_info.hpp"
#include "platform/web/ws/handle/handle_base.hpp"

namespace velmora {

class WsManager;
class SftpIdentityService;

class SftpService : public BaseApp {
public:
    // Without an identity service no names are ever loaded.
    explicit SftpService(std::shared_ptr<WsManager> ws, std::shared_ptr<SftpIdentityService> identity = nullptr);
    std::string_view name() const override { return "SftpService"; }

    // One message of the event's type; never fails.
    boost::asio::awaitable<void> handler_sftp_event(WsSocketPtr socket, WsMessage request, RespEventSftp ev) const;
    // The same without waiting: the socket queues the message. A
    // session-opened event answering an open request starts the name load of
    // its device when none is cached.
    void send_event(const WsSocket& socket, const ReqSocketContext& request, const RespEventSftp& ev) const;
    void send_event(const WsSocket& socket, const std::string& session_id, const RespEventSftp& ev) const;

    // A copy of the cached names of the device; nothing when none are cached.
    std::optional<SshIdentityMaps> get_identity_maps(const std::string& device_id) const;

    struct IdentityCache;

private:
    void start_identity_load(const ReqSocketContext& request) const;

    std::shared_ptr<WsManager> ws_;
    std::shared_ptr<SftpIdentityService> identity_;
    std::shared_ptr<IdentityCache> identity_maps_;
};

}  // namespace velmora
