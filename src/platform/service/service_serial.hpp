// The road of serial-line events to the socket that opened the line.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/model/ws/resp_event.hpp"
#include "platform/web/ws/ws_manager.hpp"

namespace velmora {

class SerialService {
public:
    explicit SerialService(std::shared_ptr<WsManager> ws) : ws_(std::move(ws)) {}
    // Codes 100 opened, 101 closed, 102 text, 103 bytes; waits while the
    // socket's queue is full, so no line data is lost.
    boost::asio::awaitable<void> handler_serial_event(WsSocketPtr socket, std::string session_id, RespEventSerial ev);

private:
    std::shared_ptr<WsManager> ws_;
};

}  // namespace velmora
