// The socket handle of serial terminals (types 90-92) and the watch of the
// machine's serial ports (type 120 on every change). Open, close and input
// of a session run in arrival order on the session's own queue: a port that
// takes no data holds up no other terminal of its socket.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/base_app.hpp"
#include "core/model/ws/req_payload.hpp"
#include "platform/module/serial/client_serial.hpp"
#include "platform/service/service_config_serial.hpp"
#include "platform/service/service_serial.hpp"
#include "platform/service/service_session_record.hpp"
#include "platform/web/ws/handle/handle_base.hpp"
#include "platform/web/ws/session_queue.hpp"

namespace velmora {

class HandleSerial : public BaseApp, public HandleBase, public std::enable_shared_from_this<HandleSerial> {
public:
    using PortLister = std::function<std::vector<std::string>()>;
    using SettingsLookup = std::function<std::optional<Shared<entity::config_serial::Model>>(const std::string&)>;

    HandleSerial(std::shared_ptr<WsManager> ws, SettingsLookup settings, std::shared_ptr<SessionRecordService> records,
                 std::shared_ptr<SerialService> serial, PortLister lister = {},
                 std::chrono::milliseconds watch_every = std::chrono::seconds(2));

    std::string_view name() const override { return "HandleSerial"; }
    boost::asio::awaitable<void> start() override;

    bool contains_type(std::int16_t type) const override { return type >= 90 && type <= 92; }
    boost::asio::awaitable<void> handle_close(WsSocketPtr socket) override;
    boost::asio::awaitable<void> handle_msg(WsSocketPtr socket, WsMessage msg) override;

    // Lists, sorts and broadcasts the ports on every change, forever.
    boost::asio::awaitable<void> watch_ports();

private:
    boost::asio::awaitable<void> open(WsSocketPtr socket, WsMessage msg);
    // The close of the port it replaces and the open, on the session's queue.
    boost::asio::awaitable<void> open_session(WsSocketPtr socket, std::string session_id, SerialOpen req,
                                              Shared<entity::config_serial::Model> row, SessionQueue::Cancel cancel);
    // Closes the line's port, then ends its recording.
    boost::asio::awaitable<void> end_line(std::string record_key, std::shared_ptr<ClientSerial> client);
    boost::asio::awaitable<void> close(WsSocketPtr socket, WsMessage msg);
    boost::asio::awaitable<void> write(WsSocketPtr socket, WsMessage msg);

    std::shared_ptr<WsManager> ws_;
    SettingsLookup settings_;
    std::shared_ptr<SessionRecordService> records_;
    std::shared_ptr<SerialService> serial_;
    PortLister lister_;
    std::chrono::milliseconds watch_every_;
    QueuedSessions<ClientSerial> sessions_{"HandleSerial"};
};

}  // namespace velmora
