// Puts every socket that connects into one chat's room, as opening a chat does.
#pragma once

#include <memory>
#include <string>

#include "platform/web/ws/handle/handle_base.hpp"
#include "platform/web/ws/ws_manager.hpp"

namespace velmora::test {

class JoinChat final : public HandleBase {
public:
    JoinChat(std::shared_ptr<WsManager> ws, std::string chat) : ws_(std::move(ws)), chat_(std::move(chat)) {}
    std::string_view name() const override { return "JoinChat"; }
    bool contains_type(std::int16_t) const override { return false; }
    boost::asio::awaitable<void> handle_open(WsSocketPtr socket) override {
        ws_->join(chat_, socket);
        co_return;
    }
    boost::asio::awaitable<void> handle_msg(WsSocketPtr, WsMessage) override { co_return; }

private:
    std::shared_ptr<WsManager> ws_;
    std::string chat_;
};

}  // namespace velmora::test
