// The socket handle of Telnet terminals (types 10-13): one ClientTelnet per
// terminal session, registered before it connects, so that a close arriving
// during the open cancels it.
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
#include "platform/web/ws/socket_sessions.hpp"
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

    // The session's client, while one is registered.
    std::shared_ptr<ClientTelnet> find_client(const std::string& socket_id, const std::string& session_id) const {
        return sessions_.find_client(socket_id, session_id);
    }
    bool has_socket(const std::string& socket_id) const { return sessions_.has_socket(socket_id); }

private:
    boost::asio::awaitable<void> open(WsSocketPtr socket, WsMessage msg);
    // The connect, probe and login of an open, on a task of its own, with the
    // session's lock held (the lock is released when the task ends).
    boost::asio::awaitable<void> open_session(std::string socket_id, std::string session_id,
                                              std::shared_ptr<ClientTelnet> client, std::shared_ptr<ClientTelnet> old,
                                              std::shared_ptr<TelnetContext> context, TelnetEventSink sink);
    boost::asio::awaitable<void> close(WsSocketPtr socket, WsMessage msg);
    boost::asio::awaitable<void> write(WsSocketPtr socket, WsMessage msg);
    boost::asio::awaitable<void> resize(WsSocketPtr socket, WsMessage msg);

    std::shared_ptr<WsManager> ws_;
    DeviceLookup devices_;
    ConfigLookup configs_;
    std::shared_ptr<SessionRecordService> records_;
    std::shared_ptr<TelnetService> telnet_;
    SocketSessions<ClientTelnet> sessions_;
};

}  // namespace velmora
