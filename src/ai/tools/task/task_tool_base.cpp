/*
 * Resolves a run to its chat and a task id to its entry, turning a failed look-up into an
 * AiToolError, and publishes result text.
 */
#include "ai/tools/task/task_tool_base.hpp"

#include <fmt/format.h>

#include "ai/dto/ai_run_context.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "core/ai_tool_error.hpp"

namespace velmora::task_tools {

std::string chat_of(const ChatSessionCacheManager& sessions, const AiRunContext& run) {
    auto chat_id = sessions.chat_id(run.req_id);
    if (!chat_id) throw AiToolError::execution(fmt::format("unknown req_id: {}", run.req_id));
    // Dereferencing is valid because an unknown request has already thrown.
    return std::move(*chat_id);
}

TaskEntryRef require_task(const TaskRegistry& tasks, const std::string& chat_id, const std::string& task_id) {
    auto entry = tasks.get(chat_id, task_id);
    if (!entry) {
        throw AiToolError::execution(fmt::format("task_id={} is not among this chat's background tasks", task_id));
    }
    return entry;
}

std::string publish(kiln_agent::ToolContext& ctx, std::string text) {
    // The text is passed without a move because it is returned below.
    publish_items(ctx, {WrapItem::wrap_item(std::nullopt, text)});
    return text;
}

}  // namespace velmora::task_tools
