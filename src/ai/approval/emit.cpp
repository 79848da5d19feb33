// The question and answered events of approvals, and the answer path:
// remembering, handing the answer to the waiting call, releasing the
// questions the answer covers.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include <algorithm>

#include "ai/approval/tool_conflict_manager.hpp"
#include "ai/dto/ai_run_context.hpp"
#include "ai/service/service_agent.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "base/dao/dao_unit.hpp"
#include "core/error.hpp"
#include "core/model/ws/resp_event_agent.hpp"
#include "platform/service/service_command_allow.hpp"
#include "platform/service/service_command_rule.hpp"

namespace velmora {

using boost::asio::awaitable;

// An unknown req_id ends in a warning and a plain return, so callers carry on as if the event had
// gone out. With auto_allowed true the event reports a call already let through. With false it
// opens a question, and the denying paths of the gate follow it at once with emit_answered to
// close it.
void ToolConflictManager::emit_conflict(const AiRunContext& ctx, const std::string& call_id,
                                        const std::string& tool_id, json::Value args, bool auto_allowed,
                                        std::optional<std::string> reason,
                                        std::optional<std::string> session_prefix) const {
    const auto chat_id = sessions_->chat_id(ctx.req_id);
    if (!chat_id) {
        spdlog::warn("[ai] 推送确认事件失败：未知 req_id={}", ctx.req_id);
        return;
    }
    RespAgentConflict r;
    r.args = std::move(args);
    r.call_id = call_id;
    r.tool_id = tool_id;
    r.auto_allowed = auto_allowed;
    r.head.req_id = ctx.req_id;
    r.run_id = ctx.run_id;
    r.audit_reason = std::move(reason);
    r.session_prefix = std::move(session_prefix);
    // Kept under the call's card, which holds the card's own item id.
    agents_->handler_agent_event(RespEventAgent(RespEventAgent::Kind::Conflict, std::move(r)), *chat_id,
                                 std::nullopt, sessions_->get_tool_item_id(ctx.req_id, call_id));
}

// Closes the question that emit_conflict opened: the same call_id and the same tool item id lead
// both events to one card. It reports the answer and changes no pending state; handing the answer
// to a waiting call is the work of resolve.
void ToolConflictManager::emit_answered(const AiRunContext& ctx, const std::string& call_id,
                                        const std::string& tool_id, AgentAnswerCode code) const {
    const auto chat_id = sessions_->chat_id(ctx.req_id);
    if (!chat_id) {
        spdlog::warn("[ai] 推送答复事件失败：未知 req_id={}", ctx.req_id);
        return;
    }
    RespAgentConflictAnswered r;
    r.code = static_cast<std::int16_t>(code);
    r.call_id = call_id;
    r.tool_id = tool_id;
    r.head.req_id = ctx.req_id;
    r.run_id = ctx.run_id;
    agents_->handler_agent_event(RespEventAgent(RespEventAgent::Kind::ConflictAnswered, std::move(r)), *chat_id,
                                 std::nullopt, sessions_->get_tool_item_id(ctx.req_id, call_id));
}

// Both checks throw before anything is stored or pushed, so a bad call id or code leaves the
// question open. After them the order is remember, record, push to the waiting call, then release
// the other questions the answer covers.
awaitable<void> ToolConflictManager::resolve(std::string call_id, AgentAnswerCode code) const {
    const auto found = pendings_->get(call_id);
    if (!found) throw Error(fmt::format("unknown tool conflict call_id: {}", call_id));
    const auto number = static_cast<int>(code);
    // An enum variable can hold a number without a named value, so the range is tested before the
    // branches: 0 and 5 throw, 1 and 4 pass.
    if (number < 1 || number > 4) throw Error(fmt::format("unknown answer code: {}", number));
    // Keeps the question alive across the co_awaits below, since the decision may finish and drop
    // its map entry in the meantime.
    const PendingRef pending = *found;
    // No co_await inside a switch: GCC 12 destroys a case block's locals twice there.
    std::optional<std::string> failure;
    // A failed store is only logged. The user did allow this call, so the answer is still pushed
    // and the matching open questions are still released; what is lost is the memory for later
    // calls.
    if (code == AgentAnswerCode::AllowRemember) {
        try {
            co_await remember(*pending);
        } catch (const std::exception& e) {
            failure = loggable(e);
        }
        if (failure) spdlog::warn("[ai] 记住放行失败 call_id={} error={}", call_id, *failure);
    } else if (code == AgentAnswerCode::AllowSessionPrefix && pending->chat_id) {
        // Needs a chat to file the key under. Without one the answer still allows this call, but
        // no later call profits from it.
        session_allows_->remember(*pending->chat_id, pending->session_key);
    }
    // Comes before the push, so the approved lines already hold this operation when the waiting
    // call resumes.
    if (code != AgentAnswerCode::Reject) record_approved(*pending);
    co_await pending->push_answer(call_id, code);
    // The test is a named local: GCC 12 destroys a temporary inside a co_await expression twice.
    std::function<bool(const ToolConflictPending&)> covered;
    if (code == AgentAnswerCode::AllowRemember) {
        // The key is captured by value because the predicate is moved into another coroutine. It
        // covers questions with the same tool and subject key, in whatever chat they were asked.
        covered = [key = pending->match_key()](const ToolConflictPending& p) { return p.match_key() == key; };
    } else if (code == AgentAnswerCode::AllowSessionPrefix) {
        // Narrower in chat but wider in command than the case above: the question must come from
        // the same chat and share the session key.
        covered = [chat = pending->chat_id, key = pending->session_key](const ToolConflictPending& p) {
            return p.chat_id == chat && p.session_key == key;
        };
    }
    // A plain Allow or a Reject leaves the predicate empty, and then the answer stays with its own
    // question.
    if (covered) co_await fan_out_remembered(call_id, std::move(covered));
}

awaitable<void> ToolConflictManager::remember(const ToolConflictPending& pending) const {
    // One transaction for every device: the answer is stored whole or not at all.
    std::vector<dao_unit::Step> steps;
    std::vector<std::string> seen;
    for (const auto& device : pending.subject.allow_device_ids()) {
        if (std::find(seen.begin(), seen.end(), device) != seen.end()) continue;
        seen.push_back(device);
        // Tokens are present only for a single plain command, which is stored as an allowing rule
        // on those tokens. A batch or a compound command has none and is stored under its exact
        // hash. With devices a, b, a the duplicate is skipped and two steps at most result.
        auto step = pending.tokens.empty()
                        ? allows_->remember_step(device, pending.tool_id, pending.subject.hash, pending.subject.text)
                        : rules_->remember_allow_step(device, pending.tokens);
        if (step) steps.push_back(std::move(*step));
    }
    co_await dao_unit::run(rules_->conn(), std::move(steps));
    spdlog::info("[ai] 已记住放行 tool_id={} hash={} tokens={}", pending.tool_id, pending.subject.hash,
                 pending.tokens);
}

// Collects first and pushes afterwards, because push_answer has to be awaited and the for_each
// callback is no coroutine. The copied references keep the questions valid if their entries vanish
// between two pushes.
awaitable<void> ToolConflictManager::fan_out_remembered(const std::string& call_id,
                                                        std::function<bool(const ToolConflictPending&)> covered) const {
    std::vector<std::pair<std::string, PendingRef>> released;
    pendings_->for_each([&](const std::string& id, const PendingRef& p) {
        if (id != call_id && covered(*p)) released.emplace_back(id, p);
    });
    for (auto& [id, p] : released) {
        // The others receive a plain Allow straight into their inbox, without passing through
        // resolve, so nothing is stored a second time and no further fan-out starts.
        co_await p->push_answer(id, AgentAnswerCode::Allow);
        spdlog::info("[ai] 记住允许已广播放行 call_id={}", id);
    }
}

}  // namespace velmora
