#pragma once

#include <memory>

#include "app/http/socket_io.hpp"

namespace velmora {
class AppRegistry;
}

namespace velmora::http {

// The listener that gives connections, "msg" events and disconnections to `WsManager`.
std::shared_ptr<SocketListener> ws_manager_bridge(AppRegistry& registry);

}  // namespace velmora::http
