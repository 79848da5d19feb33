/*
 * Turns the end of a tool call into a single done event for the chat, and a supervisor's decision
 * into an event of its own. Both ways of reporting an end meet in one private routine, which
 * claims the call in the session cache, settles the status and hands the event to the agent
 * service. The status comes from the caller, else from the first registered source that answers,
 * else from the result text. The list of sources is the mutable state here and sits behind a
 * mutex.
 */
#include "ai/runtime/tool_call_done_push.hpp"

#include <mutex>
#include <spdlog/spdlog.h>
#include <vector>

#include "ai/agent/role_output.hpp"
#include "ai/dto/ai_run_context.hpp"
#include "ai/service/service_agent.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "base/system/app_registry.hpp"
#include "core/model/ws/resp_event_agent.hpp"

namespace velmora {

// Reached through a shared_ptr, which lets the const push lock the mutex; the list is read and
// written only under it.
struct ToolCallDonePush::State {
    std::mutex mu;
    std::vector<CallStatusSource> sources;
};

ToolCallDonePush::ToolCallDonePush(std::shared_ptr<const AgentService> agents,
                                   std::shared_ptr<const ChatSessionCacheManager> sessions)
    : agents_(std::move(agents)), sessions_(std::move(sessions)), state_(std::make_shared<State>()) {}

void ToolCallDonePush::add_status_source(CallStatusSource source) {
    std::lock_guard lock(state_->mu);
    state_->sources.push_back(std::move(source));
}

// Only the start of the text counts: "exit_code=killed by user" gives 3, while "done
// exit_code=killed" or an empty text gives 2.
std::int16_t ToolCallDonePush::status_of_text(std::string_view result) {
    if (result.starts_with("exit_code=cancelled")) return kCancelled;
    if (result.starts_with("exit_code=killed")) return kKilled;
    return kFinished;
}

void ToolCallDonePush::push_tool_call_done_event(const AiRunContext& run, const std::string& call_id,
                                                 std::string result) const {
    push(run, call_id, std::move(result), std::nullopt);
}

void ToolCallDonePush::push_cancelled(const AiRunContext& run, const std::string& call_id) const {
    push(run, call_id, "exit_code=cancelled", kCancelled);
}

void ToolCallDonePush::push(const AiRunContext& run, const std::string& call_id, std::string result,
                            std::optional<std::int16_t> status) const {
    // Must stay ahead of the lock below: the protected default constructor leaves both the session
    // cache and the state null.
    if (!sessions_) return;
    bool first = false;
    try {
        // Claims the call before the sources are touched, so a second report of the same end stops
        // at the check below.
        first = sessions_->mark_tool_done(run.req_id, call_id);
    } catch (const std::exception&) {
        spdlog::warn("[ai] 标记工具完成失败 req_id={} call_id={}", run.req_id, call_id);
        return;
    }
    if (!first) return;  // pushed once per call
    const auto chat_id = sessions_->chat_id(run.req_id);
    if (!chat_id) {
        spdlog::warn("[ai] 获取会话缓存失败 req_id={}", run.req_id);
        return;
    }
    const auto item_id = sessions_->get_tool_item_id(run.req_id, call_id);
    std::vector<CallStatusSource> sources;
    {
        std::lock_guard lock(state_->mu);
        // Copied so that the callbacks run without the lock; a callback that adds a source would
        // otherwise deadlock.
        sources = state_->sources;
    }
    for (const auto& s : sources) {
        // A status passed in, as for a cancelled call, ends the loop before any source is asked.
        if (status) break;
        if (s.status) status = s.status(*chat_id, call_id);
    }
    // A separate loop, because the one above stops at the first answer while the finished record
    // may sit with another source.
    for (const auto& s : sources) {
        if (s.forget_finished) s.forget_finished(call_id);
    }
    RespAgentToolCallDone done;
    done.call_id = call_id;
    done.tool_id = sessions_->get_tool_id(run.req_id, call_id).value_or("");
    // Reads the text, so it has to come before the move of the result on the next line.
    done.status = status.value_or(status_of_text(result));
    done.result = std::move(result);
    done.head.req_id = run.req_id;
    done.run_id = run.run_id;
    if (!agents_) return;
    // No item id is given, so the event gets a new one; the tool's item is passed as its parent.
    agents_->handler_agent_event(RespEventAgent(RespEventAgent::Kind::ToolCallDone, std::move(done)), *chat_id,
                                 std::nullopt, item_id);
}

void ToolSupervisePush::push_tool_supervise_event(const AiRunContext& run, const std::string& call_id,
                                                  const std::string& tool_id, std::uint64_t round,
                                                  const ShellSuperviseDecision& decision) const {
    const auto chat_id = sessions_->chat_id(run.req_id);
    if (!chat_id) {
        spdlog::warn("[ai] 未知 req_id: {}", run.req_id);
        return;
    }
    if (!agents_) return;
    RespAgentToolSupervise ev;
    ev.action = static_cast<std::int16_t>(decision.action);
    ev.round = round;
    ev.reason = decision.reason;
    ev.call_id = call_id;
    ev.tool_id = tool_id;
    ev.wait_seconds = decision.wait_seconds;
    ev.head.req_id = run.req_id;
    ev.run_id = run.run_id;
    // Unlike the done event, the agent service drops this one once the request is cancelled or its
    // session entry is gone.
    agents_->handler_agent_event(RespEventAgent(RespEventAgent::Kind::ToolSupervise, std::move(ev)), *chat_id,
                                 std::nullopt, sessions_->get_tool_item_id(run.req_id, call_id));
}

VELMORA_COMPONENT(ToolCallDonePush, 200, [](AppRegistry& app) {
    auto agents = app.require<AgentService>();
    return std::make_shared<ToolCallDonePush>(std::move(agents), app.require<ChatSessionCacheManager>());
});
VELMORA_COMPONENT(ToolSupervisePush, 200, [](AppRegistry& app) {
    auto agents = app.require<AgentService>();
    return std::make_shared<ToolSupervisePush>(std::move(agents), app.require<ChatSessionCacheManager>());
});

}  // namespace velmora
