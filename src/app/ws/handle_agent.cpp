/*
 * Routes each assistant message by its numeric type to the chat service, the tool-conflict manager
 * or the socket manager's rooms. Once start() has registered the object, a message enters at
 * handle_msg, goes through dispatch_msg, and has its payload decoded there or in a small helper.
 * Failures take two paths: those of a chat message are logged and end here, while those of other
 * types are logged and thrown on to the caller.
 */
#include "app/ws/handle_agent.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "ai/approval/tool_conflict_manager.hpp"
#include "ai/chat/agent_chat.hpp"
#include "ai/service/service_agent.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "base/system/app_registry.hpp"
#include "core/error.hpp"
#include "core/id_factory.hpp"
#include "core/model/ws/as_payload.hpp"
#include "platform/web/ws/ws_manager.hpp"

namespace asio = boost::asio;

namespace velmora {

namespace {

// An empty string counts as blank too, since the search finds no character outside the set.
bool is_blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

}  // namespace

HandleAgent::HandleAgent(std::shared_ptr<AgentChat> chat, std::shared_ptr<WsManager> ws,
                         std::shared_ptr<ChatSessionCacheManager> sessions, std::shared_ptr<AgentService> agents)
    : chat_(std::move(chat)), ws_(std::move(ws)), sessions_(std::move(sessions)), agents_(std::move(agents)) {}

asio::awaitable<void> HandleAgent::start() {
    // shared_from_this needs a shared_ptr that already owns the object, so registration happens
    // here and not in the constructor.
    ws_->register_handle(shared_from_this());
    co_return;
}

asio::awaitable<void> HandleAgent::handle_msg(WsSocketPtr socket, WsMessage msg) {
    std::optional<Error> failed;
    try {
        // The fresh id serves only type 60, where it names the new chat request; cancels carry the
        // id of the request they stop.
        co_await dispatch_msg(std::move(socket), std::move(msg), id_factory::uuid());
    } catch (const Error& e) {
        failed = e;
    } catch (const std::exception& e) {
        // Other standard exceptions are turned into Error, so the log line and the rethrow below
        // deal with one type.
        failed = Error(e.what());
    }
    if (!failed) co_return;
    spdlog::error("[ai] dispatch_msg error={}", failed->loggable());
    throw *failed;
}

asio::awaitable<void> HandleAgent::dispatch_msg(WsSocketPtr socket, WsMessage msg, std::string req_id) {
    switch (msg->type) {
        case 60: co_await handle_chat(std::move(socket), std::move(req_id), std::move(msg)); break;
        case 61: chat_->cancel(as_payload<AgentCancelData>(*msg).req_id); break;
        // The helper takes a reference, which stays valid while it is suspended because msg lives
        // in this coroutine's frame.
        case 62: co_await handle_tool_answer(*msg); break;
        case 63: {
            auto d = as_payload<AgentToolCancelData>(*msg);
            chat_->tool_cancel(d.req_id, d.run_id, d.call_id);
            break;
        }
        // A blank chat id throws while the arguments are evaluated, so join is not reached.
        case 64: ws_->join(subscribe_chat_id(*msg), std::move(socket)); break;
        case 65: ws_->leave(subscribe_chat_id(*msg), socket->id()); break;
        case 66: handle_confirm_mode(*msg); break;
        case 67: co_await handle_question_answer(*msg); break;
        default: throw Error(fmt::format("invalid agent event type: {}", msg->type));
    }
}

asio::awaitable<void> HandleAgent::handle_chat(WsSocketPtr socket, std::string req_id, WsMessage msg) {
    // A chat message's failure (unreadable, refused, not opened) has been told
    // to its sender as the chat's error event; here it is logged.
    std::optional<std::string> failed;
    try {
        co_await chat_->chat(std::move(req_id), std::move(msg), std::move(socket));
    } catch (const std::exception& e) {
        failed = loggable(e);
    }
    if (failed) spdlog::error("[ai] chat error={}", *failed);
}

std::string HandleAgent::subscribe_chat_id(const ReqSocketContext& msg) {
    auto d = as_payload<AgentSubscribeData>(msg);
    if (is_blank(d.ai_chat_id)) throw Error("agent subscribe ai_chat_id is empty");
    return d.ai_chat_id;
}

void HandleAgent::handle_confirm_mode(const ReqSocketContext& msg) {
    auto d = as_payload<AgentConfirmModeData>(msg);
    // The unsigned cast lets one test cover both ends: 0 to 2 pass, 3 is refused, and -1 would
    // become 255 and be refused as well.
    if (static_cast<std::uint8_t>(d.confirm_mode) >= 3) {
        throw Error(fmt::format("unknown confirm mode: {}", static_cast<int>(d.confirm_mode)));
    }
    chat_->set_confirm_mode(d.ai_chat_id, static_cast<ConfirmMode>(d.confirm_mode));
}

asio::awaitable<void> HandleAgent::handle_tool_answer(const ReqSocketContext& msg) {
    auto d = as_payload<AgentAnswerData>(msg);
    // A code without a name is refused, so the cast below sees only known answer codes.
    if (!agent_answer_code_name(d.code)) throw Error(fmt::format("unknown tool answer code: {}", d.code));
    co_await chat_->conflicts().resolve(std::move(d.call_id), static_cast<AgentAnswerCode>(d.code));
}

asio::awaitable<void> HandleAgent::handle_question_answer(const ReqSocketContext& msg) {
    auto d = as_payload<AgentQuestionAnswerData>(msg);
    co_await chat_->question_answer(std::move(d.ai_chat_id), std::move(d.ai_provide_id), std::move(d.call_id),
                                    d.skipped, d.confirm_mode, std::move(d.thinking_level), std::move(d.answers));
}

VELMORA_COMPONENT(HandleAgent, 200, [](AppRegistry& app) {
    return std::make_shared<HandleAgent>(app.require<AgentChat>(), app.require<WsManager>(),
                                         app.require<ChatSessionCacheManager>(), app.require<AgentService>());
});

}  // namespace velmora
