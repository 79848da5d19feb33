// The socket handle of remote desktops (types 80-87): one session object per
// socket and session id, opened with the device's RDP profile and fed the
// viewer's controls. Open, close, input, resize and visibility of a session
// run one after another in arrival order on the session's own queue, so the
// socket's next message is read at once: prompt answers, frame
// acknowledgements and focus changes act while an open still waits.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "base/base_app.hpp"
#include "platform/web/ws/handle/handle_base.hpp"
#include "platform/web/ws/session_queue.hpp"
#include "protocol/rdp/core/transport.hpp"
#include "remote/rdp/client_rdp.hpp"

namespace velmora {

class WsManager;
class DeviceService;
class ConfigRdpService;
class KnownHostService;
class RdpService;

class HandleRdp : public BaseApp, public HandleBase, public std::enable_shared_from_this<HandleRdp> {
public:
    using ClientPtr = std::shared_ptr<rdp::ClientRdp>;
    // What a new session object is built with (the tests give their own).
    using ClientFactory = std::function<ClientPtr()>;

    HandleRdp(std::shared_ptr<WsManager> ws, std::shared_ptr<DeviceService> devices,
              std::shared_ptr<ConfigRdpService> configs, std::shared_ptr<RdpService> service,
              std::shared_ptr<KnownHostService> known_hosts, ClientFactory make_client = {});

    std::string_view name() const override { return "HandleRdp"; }
    boost::asio::awaitable<void> start() override;

    bool contains_type(std::int16_t type) const override { return (type & ~7) == 80; }
    // The socket went: every session of it is cancelled and closed.
    boost::asio::awaitable<void> handle_close(WsSocketPtr socket) override;
    boost::asio::awaitable<void> handle_msg(WsSocketPtr socket, WsMessage msg) override;
    using HandleBase::handle_open;

    // For the tests: the session object of a socket's session, if any.
    ClientPtr find_client(const std::string& socket_id, const std::string& session_id) const {
        return sessions_.find_client(socket_id, session_id);
    }
    bool holds_socket(const std::string& socket_id) const { return sessions_.has_socket(socket_id); }

private:
    void handle_open(const WsSocketPtr& socket, const WsMessage& msg);
    void handle_close(const WsSocketPtr& socket, const WsMessage& msg);
    void handle_input(const WsSocketPtr& socket, const WsMessage& msg);
    void handle_resize(const WsSocketPtr& socket, const WsMessage& msg);
    void handle_visibility(const WsSocketPtr& socket, const WsMessage& msg);
    void handle_auth_answer(const WsSocketPtr& socket, const WsMessage& msg);
    void handle_frame_sync(const WsSocketPtr& socket, const WsMessage& msg);
    void handle_focus(const WsSocketPtr& socket, const WsMessage& msg);

    rdp::Task<void> open_session(WsSocketPtr socket, WsMessage msg, RdpOpen req, SessionQueue::Cancel cancel);
    rdp::Task<void> close_session(ClientPtr client);
    // Queues `op` on a reachable session's queue, run against the session
    // object found when its turn comes; otherwise logs `dropped` and returns.
    void queue_control(const WsSocketPtr& socket, const std::string& session_id, bool warn, const char* dropped,
                       std::function<rdp::Task<void>(ClientPtr)> op);
    ClientPtr resolve_session(const std::string& socket_id, const std::string& session_id) const;
    // Whether an event of an open goes to the viewer: always once the open
    // reached it (`opened`), never after the open was given up before that.
    // Decided under the lock a close decides its answer under.
    bool pass_event(const rdp::ClientRdp* client, const CancelSession& cancel, bool opened);
    bool is_live(const rdp::ClientRdp& client) const;
    void forget_live(const rdp::ClientRdp& client);

    std::shared_ptr<WsManager> ws_;
    std::shared_ptr<DeviceService> devices_;
    std::shared_ptr<ConfigRdpService> configs_;
    std::shared_ptr<RdpService> service_;
    std::shared_ptr<KnownHostService> known_hosts_;
    ClientFactory make_client_;
    QueuedSessions<rdp::ClientRdp> sessions_{"HandleRdp"};
    // The session objects whose open reached the viewer, until they close.
    mutable std::mutex live_mutex_;
    std::unordered_set<const rdp::ClientRdp*> live_;
};

}  // namespace velmora
