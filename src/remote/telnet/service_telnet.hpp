// The road of Telnet terminal events to the socket that opened the terminal,
// and the storing of an operating system the terminal recognised.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/web/ws/ws_manager.hpp"
#include "remote/telnet/telnet_types.hpp"

namespace velmora {

class TelnetService {
public:
    using OsUpdater = std::function<boost::asio::awaitable<void>(std::string device_id, std::int16_t code)>;

    TelnetService(std::shared_ptr<WsManager> ws, OsUpdater update_os) : ws_(std::move(ws)), update_os_(std::move(update_os)) {}

    // Types 10-15 with the session id; output waits while the socket's queue
    // is full, so terminal output is never dropped.
    boost::asio::awaitable<void> handler_telnet_event(WsSocketPtr socket, std::string session_id,
                                                      std::shared_ptr<TelnetContext> context, RespEventTelnet ev);
    // In the background; failures are logged.
    void update_device_os_type(std::string device_id, std::int16_t code);

private:
    std::shared_ptr<WsManager> ws_;
    OsUpdater update_os_;
};

}  // namespace velmora
