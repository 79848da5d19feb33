// The socket handle of the assistant (types 60-67): chat messages, cancels,
// tool-approval answers, chat subscriptions, confirm-mode switches and
// answers to the assistant's questions. It never writes to the socket: the
// chat's room hears everything through the agent events.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/base_app.hpp"
#include "platform/web/ws/handle/handle_base.hpp"

namespace velmora {

class AgentChat;
class WsManager;
class ChatSessionCacheManager;
class AgentService;
class ToolConflictManager;

class HandleAgent : public BaseApp, public HandleBase, public std::enable_shared_from_this<HandleAgent> {
public:
    HandleAgent(std::shared_ptr<AgentChat> chat, std::shared_ptr<WsManager> ws,
                std::shared_ptr<ChatSessionCacheManager> sessions, std::shared_ptr<AgentService> agents);

    std::string_view name() const override { return "HandleAgent"; }
    boost::asio::awaitable<void> start() override;

    bool contains_type(std::int16_t type) const override {
        return static_cast<std::uint16_t>(static_cast<std::uint16_t>(type) - 60) < 8;
    }
    boost::asio::awaitable<void> handle_msg(WsSocketPtr socket, WsMessage msg) override;

private:
    boost::asio::awaitable<void> dispatch_msg(WsSocketPtr socket, WsMessage msg, std::string req_id);
    boost::asio::awaitable<void> handle_chat(WsSocketPtr socket, std::string req_id, WsMessage msg);
    static std::string subscribe_chat_id(const ReqSocketContext& msg);
    void handle_confirm_mode(const ReqSocketContext& msg);
    boost::asio::awaitable<void> handle_tool_answer(const ReqSocketContext& msg);
    boost::asio::awaitable<void> handle_question_answer(const ReqSocketContext& msg);

    std::shared_ptr<AgentChat> chat_;
    std::shared_ptr<WsManager> ws_;
    std::shared_ptr<ChatSessionCacheManager> sessions_;
    std::shared_ptr<AgentService> agents_;
};

}  // namespace velmora
