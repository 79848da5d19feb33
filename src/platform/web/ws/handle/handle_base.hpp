// The contract of a message handle of the socket channel: one per feature area.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/model/ws/socket_context.hpp"
#include "platform/web/ws/ws_socket.hpp"

namespace velmora {

using WsSocketPtr = std::shared_ptr<WsSocket>;
using WsMessage = std::shared_ptr<const ReqSocketContext>;

class HandleBase {
public:
    virtual ~HandleBase() = default;
    virtual std::string_view name() const = 0;
    virtual bool contains_type(std::int16_t type) const = 0;
    // A socket connected / went away; both do nothing unless a handle says so.
    virtual boost::asio::awaitable<void> handle_open(WsSocketPtr socket);
    virtual boost::asio::awaitable<void> handle_close(WsSocketPtr socket);
    // One message whose type `contains_type` accepted. Throws Error.
    virtual boost::asio::awaitable<void> handle_msg(WsSocketPtr socket, WsMessage msg) = 0;
};

}  // namespace velmora
