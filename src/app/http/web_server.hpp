// The local HTTP server: binds the listener, serves the routes and the
// socket.io endpoint behind the cross-origin layer, the Host/Origin guard and
// the interceptor gate, and binds again when a rebind signal finds a
// listener dead. Only connections from this process's own user are served.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace boost::asio {
class io_context;
}

namespace velmora {
class AppRegistry;
struct WarmupFlag;
}  // namespace velmora

namespace velmora::http {

class Router;
class SocketIoEndpoint;

// Largest request body read; a longer one is answered 413.
inline constexpr std::size_t kBodyLimit = 2 * 1024 * 1024;

struct WebServerOptions {
    // The address announced. The port is held as well on the loopback
    // address of the other family beside a loopback or any-address binding,
    // where the host has it.
    std::string binding = "127.0.0.1";
    std::uint16_t port = 18790;  // 0: any free port (tests)
    std::shared_ptr<WarmupFlag> warmup;
    AppRegistry* registry = nullptr;
    // Attached at "/socket.io/" when set.
    std::shared_ptr<SocketIoEndpoint> socket_io;
    // Called once per run, after the first successful bind, with the bound port.
    std::function<void(std::uint16_t)> on_started;
    // Liveness probe of the rebind watcher; `listener_alive` when empty.
    std::function<boost::asio::awaitable<bool>(std::string host, std::uint16_t port)> probe;
    // Where each accepted connection is served (its handlers too); a strand of
    // the server's io_context when empty.
    std::function<boost::asio::any_io_executor()> connection_executor;
    // A keep-alive connection with no request in progress for this long is closed.
    std::chrono::milliseconds idle_limit = std::chrono::seconds(60);
    // The one route served to a caller inside one of the assistant's sandboxes
    // (the scripts' tool bridge); such a caller gets 403 on every other.
    std::string sandbox_route = "/tool_bridge/call";
};

class WebServer {
public:
    WebServer(boost::asio::io_context& io, std::shared_ptr<const Router> router, WebServerOptions options);
    ~WebServer();

    // The serving loop. Ends only when binding fails or serving fails; throws
    // Error "bind tcp listener failed:{address}" with the cause on a bind
    // failure of either address.
    boost::asio::awaitable<std::string> run();

    // The bound port (0 before the first bind).
    std::uint16_t port() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// The process-wide rebind signal: raising it makes the serving loop probe its
// listener and bind again if the listener no longer accepts connections.
class RebindSignal {
public:
    void raise();
    boost::asio::awaitable<void> wait();

    struct State;
    RebindSignal();

private:
    std::shared_ptr<State> state_;
};
RebindSignal& rebind_signal();

// Whether a TCP connection to host:port is established within 1 second.
boost::asio::awaitable<bool> listener_alive(std::string host, std::uint16_t port);

// Raises the rebind signal when the system comes back from a suspend (the
// boot clock moved ahead of the monotonic clock).
boost::asio::awaitable<void> watch_resume();

}  // namespace velmora::http
