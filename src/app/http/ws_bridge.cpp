// Hands the socket.io endpoint's traffic to the WebSocket manager.
#include "app/http/ws_bridge.hpp"

#include "base/system/app_registry.hpp"
#include "platform/web/ws/ws_manager.hpp"

namespace velmora::http {
namespace {

class WsManagerBridge final : public SocketListener {
public:
    explicit WsManagerBridge(AppRegistry& registry) : registry_(registry) {}

    boost::asio::awaitable<void> on_connection(std::shared_ptr<WsSocket> socket) override {
        co_await manager()->handle_connection(std::move(socket));
    }
    boost::asio::awaitable<void> on_msg(std::shared_ptr<WsSocket> socket, SocketMessage msg) override {
        co_await manager()->handle_msg(std::move(socket), msg.data);
    }
    boost::asio::awaitable<void> on_disconnect(std::shared_ptr<WsSocket> socket) override {
        co_await manager()->handle_disconnect(std::move(socket));
    }

private:
    // The manager's bus, filled from the registry when the manager has not started yet.
    std::shared_ptr<WsManager> manager() {
        if (auto bus = WsManager::bus()) return bus;
        WsManager::set_bus(registry_.require<WsManager>());
        return WsManager::bus();
    }

    AppRegistry& registry_;
};

}  // namespace

std::shared_ptr<SocketListener> ws_manager_bridge(AppRegistry& registry) {
    return std::make_shared<WsManagerBridge>(registry);
}

}  // namespace velmora::http
