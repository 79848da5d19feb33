// Joins the server's socket endpoint to a test's own WsManager, and builds the
// terminal messages the socket tests send.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

#include "app/http/socket_io.hpp"
#include "platform/web/ws/ws_manager.hpp"

namespace velmora::test {

// Hands the socket endpoint's traffic to the test's manager.
class ToManager : public http::SocketListener {
public:
    explicit ToManager(std::shared_ptr<WsManager> ws) : ws_(std::move(ws)) {}
    boost::asio::awaitable<void> on_connection(std::shared_ptr<WsSocket> s) override {
        co_await ws_->handle_connection(s);
    }
    boost::asio::awaitable<void> on_msg(std::shared_ptr<WsSocket> s, http::SocketMessage m) override {
        co_await ws_->handle_msg(s, m.data);
    }
    boost::asio::awaitable<void> on_disconnect(std::shared_ptr<WsSocket> s) override {
        co_await ws_->handle_disconnect(s);
    }

private:
    std::shared_ptr<WsManager> ws_;
};

// A terminal window size as the socket messages carry it.
inline nlohmann::json term_size(int rows, int cols) {
    return {{"dpi", 96}, {"cols", cols}, {"rows", rows}, {"pixel_width", 0}, {"pixel_height", 0}};
}

// One "msg" of `type` for `session`, with `data` as its payload when given.
inline nlohmann::json term_msg(int type, const std::string& session, std::optional<nlohmann::json> data = std::nullopt) {
    nlohmann::json m = {{"type", type}, {"session_id", session}};
    if (data) m["payload"] = {{"data", *data}};
    return m;
}

}  // namespace velmora::test
