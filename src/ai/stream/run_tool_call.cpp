// The cards of streamed tool calls: announced with their item id before the
// tool runs, closed once by the first completion push.
#include <spdlog/spdlog.h>

#include "ai/runtime/tool_call_done_push.hpp"
#include "ai/service/service_agent.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "ai/session/tool_cancel.hpp"
#include "ai/stream/stream_runner.hpp"
#include "core/id_factory.hpp"
#include "core/model/ws/resp_event_agent.hpp"

namespace velmora {

// Open text and reasoning are closed first, so that the card follows the words that led to it. The
// item id, the cancel entry and the tool id are registered before the start event goes out.
void AiStreamRunner::handle_stream_tool_call(const std::string& call_id, const kiln_core::ToolCall& call,
                                             const AiRunContext& ctx, std::optional<OpenSegment>& text,
                                             std::optional<OpenSegment>& reasoning) const {
    finish_open_segments(ctx, text, reasoning);
    std::string item_id;
    try {
        item_id = sessions_->ensure_tool_item_id(ctx.req_id, call_id);
    } catch (const std::exception& e) {
        spdlog::warn("[ai] 登记 tool item id 失败 req_id={} call_id={} error={}", ctx.req_id, call_id, e.what());
        // The call still gets a card when registration fails, under a fresh id that is used for
        // this start event only.
        item_id = id_factory::uuid();
    }
    // A failed registration is logged and the call is announced all the same.
    if (!ensure_tool_cancel(*sessions_, ctx.req_id, ctx.run_id, call_id)) {
        spdlog::warn("[ai] 插入 tool cancel 失败 req_id={} run_id={} call_id={} error=unknown req_id: {}", ctx.req_id,
                     ctx.run_id, call_id, ctx.req_id);
    }
    // Without a chat no card is pushed, but the registrations above stand until the result handler
    // removes them.
    auto chat = sessions_->chat_id(ctx.req_id);
    if (!chat) return;
    sessions_->set_tool_id(ctx.req_id, call_id, call.function.name);
    RespAgentToolCall ev;
    ev.head.req_id = ctx.req_id;
    ev.run_id = ctx.run_id;
    ev.args = call.function.arguments;
    ev.call_id = call_id;
    ev.tool_id = call.function.name;
    agents_->handler_agent_event(RespEventAgent(RespEventAgent::Kind::ToolCallStart, std::move(ev)), *chat, item_id);
}

void AiStreamRunner::handle_stream_tool_result(const std::string& call_id, const AiRunContext& ctx,
                                               const kiln_core::ToolResult& result, std::optional<OpenSegment>& text,
                                               std::optional<OpenSegment>& reasoning) const {
    finish_open_segments(ctx, text, reasoning);
    // Pushed while the call's item id is still registered; its removal has to stay last.
    done_->push_tool_call_done_event(ctx, call_id, tool_result_text(result.content));
    try {
        sessions_->remove_tool_cancel(ctx.req_id, ctx.run_id, call_id);
    } catch (const std::exception& e) {
        // A throw here is logged at debug level only and must not keep the item id below from
        // being removed.
        spdlog::debug("[ai] 移除 tool cancel 未找到记录 req_id={} run_id={} call_id={} error={}", ctx.req_id,
                      ctx.run_id, call_id, e.what());
    }
    sessions_->remove_tool_item_id(ctx.req_id, call_id);
}

// Leaves the set empty on both paths. Cancelled calls go through the cancel push, those left over
// by an ended or failed stream through the ordinary completion push.
void AiStreamRunner::finish_active_tool_calls(const AiRunContext& ctx, std::unordered_set<std::string>& active) const {
    if (ctx.cancel.is_cancelled()) {
        // The round closes without waiting for them: their cards learn the
        // cancel now, while the request is still known.
        for (const auto& id : active) done_->push_cancelled(ctx, id);
        active.clear();
        return;
    }
    if (active.empty()) return;
    spdlog::warn("[ai] 流结束仍有未完成的工具调用，补推完成事件 run_id={} pending={}", ctx.run_id, active.size());
    // No result came for these calls, so this fixed text stands in for one and closes the card.
    for (const auto& id : active) done_->push_tool_call_done_event(ctx, id, "exit_code=cancelled");
    active.clear();
}

}  // namespace velmora
