// The socket.io endpoint of the local server (Engine.IO 4, Socket.IO 5) as the
// rest of the system sees it: one listener hears every connection of the
// default namespace, its "msg" events and its disconnection, and answers
// through the socket (`WsSocket`).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/web/ws/ws_socket.hpp"

namespace velmora::http {

// An inbound "msg" event: the raw JSON text of its argument (empty when the
// event had none) and its binary attachments, whose placeholders stay in `data`.
struct SocketMessage {
    std::string data;
    std::vector<std::string> attachments;
};

// Receives the traffic of the default namespace. A client that leaves the
// namespace and connects to it again on the same connection is a new socket.
// Per socket, calls come one at a time and in arrival order: `on_connection` completes before the client's
// connect is acknowledged and before its first message is delivered; each
// `on_msg` completes before the next one starts; `on_disconnect` comes last.
// Different sockets are served concurrently. A handler that waits for a later
// message of its own socket must hand that wait to a task of its own.
class SocketListener {
public:
    virtual ~SocketListener() = default;
    virtual boost::asio::awaitable<void> on_connection(std::shared_ptr<WsSocket> socket);
    virtual boost::asio::awaitable<void> on_msg(std::shared_ptr<WsSocket> socket, SocketMessage msg);
    virtual boost::asio::awaitable<void> on_disconnect(std::shared_ptr<WsSocket> socket);
};

struct SocketIoOptions {
    std::string default_namespace = "/";
    std::chrono::milliseconds ping_interval{25000};
    std::chrono::milliseconds ping_timeout{20000};
    // How long a new session may go without connecting to the namespace.
    std::chrono::milliseconds connect_timeout{45000};
    std::size_t max_payload = 1'000'000;  // bytes of one packet or one polling body
    std::size_t send_queue_limit = 1024;  // queued packets per socket
    // Bytes waiting for a socket past which it is closed rather than sent
    // an event it must not miss (see `WsSocket::queue_kept_packet`).
    std::size_t kept_queue_bytes = 64 << 20;
};

class SocketIoEndpoint {
public:
    explicit SocketIoEndpoint(SocketIoOptions options);
    ~SocketIoEndpoint();
    SocketIoEndpoint(const SocketIoEndpoint&) = delete;
    SocketIoEndpoint& operator=(const SocketIoEndpoint&) = delete;

    // Until a listener is installed, connections are accepted and messages dropped.
    void set_listener(std::shared_ptr<SocketListener> listener);
    const SocketIoOptions& options() const;
    std::size_t session_count() const;
    // Ends every open session (their listeners hear the disconnection).
    void close_all();

    struct Core;
    Core& core() { return *core_; }

private:
    std::shared_ptr<Core> core_;
};

}  // namespace velmora::http
