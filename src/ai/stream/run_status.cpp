// The run's status events and the usage it adds to its request.
#include "ai/service/service_agent.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "ai/stream/stream_runner.hpp"
#include "core/model/ws/resp_event_agent.hpp"

namespace velmora {

// Looks up the request's chat first. A request the session cache no longer knows has no chat to
// show a status in, so its event is dropped without a log line.
void AiStreamRunner::emit_status(const std::string& req_id, RespAgentStatus status) const {
    auto chat = sessions_->chat_id(req_id);
    if (!chat) return;
    agents_->handler_agent_event(RespEventAgent::status(std::move(status)), *chat);
}

void AiStreamRunner::emit_thinking_status(const AiRunContext& ctx) const {
    emit_status(ctx.req_id, RespAgentStatus::stage_of(ctx.req_id, "thinking"));
}

// Attempt 1 shows the plain thinking stage, so a first resend goes unseen in the chat. With two
// resends allowed, the second call arrives with attempt 2 and max 2 and is the first to show as a
// retry.
void AiStreamRunner::emit_retry_status(const AiRunContext& ctx, std::uint64_t attempt, std::uint64_t max) const {
    emit_status(ctx.req_id, attempt >= 2 ? RespAgentStatus::retrying(ctx.req_id, attempt, max)
                                         : RespAgentStatus::stage_of(ctx.req_id, "thinking"));
}

void AiStreamRunner::record_usage(const AiRunContext& ctx, std::uint64_t input, std::uint64_t output,
                                  std::uint64_t calls) const {
    // At least one call is counted, even when the final response lists no completion calls. Usage
    // of an unknown request is dropped.
    if (auto entry = sessions_->get(ctx.req_id)) entry->add_usage(input, output, std::max<std::uint64_t>(calls, 1));
}

void AiStreamRunner::record_context_tokens(const AiRunContext& ctx, std::uint64_t count) const {
    sessions_->record_context_tokens(ctx.req_id, count);
}

// An unknown request gives an empty set, not an error; the completion loop makes its own check of
// the request right after reading both sets.
std::set<std::string> AiStreamRunner::collect_dedup_tools(const std::string& req_id) const {
    auto entry = sessions_->get(req_id);
    return entry ? entry->dedup_tools() : std::set<std::string>();
}

std::set<std::string> AiStreamRunner::collect_supersede_tools(const std::string& req_id) const {
    auto entry = sessions_->get(req_id);
    return entry ? entry->supersede_tools() : std::set<std::string>();
}

}  // namespace velmora
