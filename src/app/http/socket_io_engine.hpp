// What the HTTP server needs of the socket.io endpoint (server library types).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/http/http_types.hpp"
#include "app/http/socket_io.hpp"

namespace velmora::http::engine {

using WsStream = boost::beast::websocket::stream<boost::beast::tcp_stream>;

bool is_endpoint_path(std::string_view path);

// A long-polling request (handshake, poll or post).
boost::asio::awaitable<Response> handle_polling(SocketIoEndpoint& endpoint, const Request& req);

// The verdict on a WebSocket upgrade request: its refusal, or else the session
// it upgrades ("" for a new one), to be handed to `run_websocket` as it stands.
struct UpgradeCheck {
    std::optional<Response> refusal;
    std::string sid;
};
UpgradeCheck check_upgrade(SocketIoEndpoint& endpoint, const Request& req);

// Runs an accepted WebSocket (new session, or the upgrade of session `sid`)
// until it closes; one naming a session already on WebSocket is closed at once.
boost::asio::awaitable<void> run_websocket(SocketIoEndpoint& endpoint, WsStream& ws, std::string sid);

}  // namespace velmora::http::engine
