// The socket handle of Telnet terminals (types 10-13): one ClientTelnet per
// terminal session, registered once it has opened. Open, close, input and
// resize of a session run in arrival order on the session's own queue, which
// cancels them: a terminal waiting for a free session or a connect holds up
// no other terminal of its socket.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/base_app.hpp"
#include "core/entity/config_telnet.hpp"
#include "core/entity/device.hpp"
#include "core/shared.hpp"
#include "platform/service/service_session_record.hpp"
#include "platform/web/ws/handle/handle_base.hpp"
#include "platform/web/ws/session_queue.hpp"
#include "remote/telnet/client_telnet.hpp"
#include "remote/telnet/service_telnet.hpp"

namespace velmora {

class HandleTelnet : public BaseApp, public HandleBase, public std::enable_shared_from_this<HandleTelnet> {
public:
    using DeviceLookup =
        std::function<boost::asio::awaitable<std::optional<Shared<entity::device::Model>>>(std::string)>;
    using ConfigLookup = std::function<std::optional<Shared<entity::config_telnet::Model>>(const std::string&)>;

    HandleTelnet(std::shared_ptr<WsManager> ws, DeviceLookup devices, ConfigLookup configs,
                 std::shared_ptr<SessionRecordService> records, std::shared_ptr<TelnetService> telnet);

    std::string_view name() const override { return "HandleTelnet"; }
    boost::asio::awaitable<void> start() override;

    bool contains_type(std::int16_t type) const override { return type >= 10 && type <= 13; }
    boost::asio::awaitable<void> handle_close(WsSocketPtr socket) override;
    boost::asio::awaitable<void> handle_msg(WsSocketPtr socket, WsMessage msg) override;

    // The session's client, while one is open.
    std::shared_ptr<ClientTelnet> find_client(const std::string& socket_id, const std::string& session_id) const {
        return sessions_.find_client(socket_id, session_id);
    }
    bool has_socket(const std::string& socket_id) const { return sessions_.has_socket(socket_id); }

private:
    boost::asio::awaitable<void> open(WsSocketPtr socket, WsMessage msg);
    // The close of the session before it, the wait for a slot, the connect
    // and the probe of an open, on the session's queue.
    // Closes a client taken from the registry and ends its recording: its
    // closed event no longer reaches the sink. Gives the close's failure.
    boost::asio::awaitable<std::optional<std::string>> end_session(const std::string& socket_id,
                                                                   const std::string& session_id,
                                                                   std::shared_ptr<ClientTelnet> client);
    boost::asio::awaitable<void> open_session(WsSocketPtr socket, std::string session_id,
                                              std::shared_ptr<TelnetContext> context, TelnetEventSink sink,
                                              SessionQueue::Cancel cancel);
    boost::asio::awaitable<void> close(WsSocketPtr socket, WsMessage msg);
    boost::asio::awaitable<void> write(WsSocketPtr socket, WsMessage msg);
    boost::asio::awaitable<void> resize(WsSocketPtr socket, WsMessage msg);
    // Queues `op` for the session's client found when its turn comes (input
    // typed while it opens waits for the open, within the queue's bound);
    // logs `dropped` when there is none by then.
    void to_session(const WsSocket& socket, const std::string& session_id, const char* dropped,
                    std::function<boost::asio::awaitable<void>(std::shared_ptr<ClientTelnet>, SessionQueue::Cancel)> op);

    std::shared_ptr<WsManager> ws_;
    DeviceLookup devices_;
    ConfigLookup configs_;
    std::shared_ptr<SessionRecordService> records_;
    std::shared_ptr<TelnetService> telnet_;
    QueuedSessions<ClientTelnet> sessions_{"HandleTelnet"};
};

}  // namespace velmora
