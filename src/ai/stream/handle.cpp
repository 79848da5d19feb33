// What a run does when it does not simply finish: errors shown to the user or
// kept for a resend, the turn limit, the cut-off answer, cancellation and the
// refusal of image input.
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "ai/memory/tool_history.hpp"
#include "ai/provide/provide_factory.hpp"
#include "ai/service/service_agent.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "ai/stream/stream_runner.hpp"
#include "core/model/ws/resp_event_agent.hpp"
#include "ai/runtime/tool_call_done_push.hpp"

namespace velmora {

namespace kc = kiln_core;
namespace ka = kiln_agent;
using Messages = std::vector<kc::Message>;

// Sorts a run's failure by the completion or prompt error inside it, then acts: an event to the
// chat, a rewritten history, or a continuation mark on the session entry. The classifiers share
// completion_of, so an error passed directly and one wrapped in a prompt error are judged alike.
// Turn limit and cancellation both store the history their error carries, through replace_memory.
// Access to the context's message list takes its mutex. handle_error returns false only for the
// turn limit, where no error event is sent.
StreamIdleTimeout::StreamIdleTimeout(std::uint64_t seconds)
    : Error("no output from model for " + std::to_string(seconds) + "s"), seconds_(seconds) {}

namespace {

// Looks for a direct completion error first, then for one wrapped in a prompt error. The pointer
// is borrowed from the error and must not outlive it; null means the failure was of another kind.
const kc::CompletionError* completion_of(const ka::StreamingError& e) {
    if (const auto* c = e.completion()) return c;
    if (const auto* p = e.prompt(); p && p->kind() == ka::PromptError::Kind::CompletionError && p->completion_error()) {
        return &*p->completion_error();
    }
    return nullptr;
}

// Matches by value, so each message equal to an addon message is removed wherever it stands in the
// list.
Messages without_addon(Messages messages, const Messages& addon) {
    std::erase_if(messages, [&](const kc::Message& m) { return std::find(addon.begin(), addon.end(), m) != addon.end(); });
    return messages;
}

// The history an error carries, repaired, as the context's whole memory.
std::size_t replace_memory(const AiRunContext& ctx, const Messages& history) {
    Messages repaired = without_addon(sanitize_tool_history(history), ctx.addon_messages);
    // Counted before the move below empties the list. The repair is done by now, so the lock
    // covers only the swap.
    const std::size_t n = repaired.size();
    std::lock_guard lk(ctx.history->mu);
    ctx.history->messages = std::move(repaired);
    return n;
}

}  // namespace

// None means no status is known to exist, as for an HttpError that carries none. A
// ProviderResponse without a status gives 0 instead, so callers must tell 0 from none.
std::optional<std::uint16_t> completion_status(const ka::StreamingError& error) {
    const kc::CompletionError* c = completion_of(error);
    if (!c) return std::nullopt;
    if (c->kind() == kc::CompletionError::Kind::HttpError && c->http_error() && c->http_error()->is_status()) {
        return c->http_error()->status();
    }
    if (c->kind() == kc::CompletionError::Kind::ProviderResponse && c->provider_response_error()) {
        return c->provider_response_error()->status.value_or(0);
    }
    return std::nullopt;
}

// Recognised by the type of the cause, not by its text; a null cause makes the cast null and the
// answer false.
bool is_idle_timeout(const ka::StreamingError& error) {
    const kc::CompletionError* c = completion_of(error);
    return c && c->kind() == kc::CompletionError::Kind::RequestError &&
           dynamic_cast<const StreamIdleTimeout*>(c->cause().get()) != nullptr;
}

bool is_transient_completion_error(const ka::StreamingError& error) {
    const kc::CompletionError* c = completion_of(error);
    if (!c) return false;
    // 429 and 503 count as transient, 404 and 501 do not. There is no upper bound on the range.
    auto transient_status = [](std::uint16_t s) { return s == 429 || (s >= 500 && s != 501); };
    switch (c->kind()) {
        case kc::CompletionError::Kind::HttpError:
            if (!c->http_error()) return false;
            // An HttpError without a status counts as transient too.
            return !c->http_error()->is_status() || transient_status(c->http_error()->status());
        case kc::CompletionError::Kind::ProviderResponse: {
            // A missing response or status becomes 0, which the next line treats as transient.
            const std::uint16_t s = c->provider_response_error() ? c->provider_response_error()->status.value_or(0) : 0;
            return s == 0 || transient_status(s);
        }
        case kc::CompletionError::Kind::ProviderError:
            // This kind is told apart by its text alone, so the prefix must stay exactly as the
            // error's producer writes it.
            return c->payload_text().starts_with("Http client error:");
        default:
            return false;
    }
}

std::int32_t proxy_result_code(const ka::StreamingError& error) {
    // handle_error compares with the literal 199, so the two values must change together.
    constexpr std::int32_t kNone = 199;
    const ka::PromptError prompt = error.into_prompt_error();
    auto body = prompt.provider_response_body();
    if (!body) return kNone;
    // Cutting from the first "{" to the last "}" tolerates text around the JSON: from 'x
    // {"error":{"code":40007}} y' only the object is parsed, and the result is 40007.
    const auto open = body->find('{');
    const auto close = body->rfind('}');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return kNone;
    // With exceptions off, malformed text gives a discarded value, which fails the is_object test
    // below. The contains test must precede the indexing, since operator[] on a const json is
    // undefined for an absent key.
    const auto j = nlohmann::json::parse(body->substr(open, close - open + 1), nullptr, false);
    if (!j.is_object() || !j.contains("error") || !j["error"].is_object()) return kNone;
    // An absent code becomes null and a quoted one stays a string; neither is an integer, so both
    // end as kNone.
    const auto& code = j["error"].value("code", nlohmann::json());
    if (!code.is_number_integer()) return kNone;
    const auto v = code.get<std::int64_t>();
    // The range is tested on the 64-bit value, so the narrowing cast only sees numbers that fit.
    return (v >= 40006 && v <= 40008) || (v >= 41009 && v <= 41011) ? static_cast<std::int32_t>(v) : kNone;
}

// Parts that are not text are skipped and add no newline. The flag, rather than a test for empty
// output, keeps the separator after an empty first part: "" and "b" give "\nb".
std::string tool_result_text(const std::vector<kc::ToolResultContent>& parts) {
    std::string out;
    bool first = true;
    for (const auto& p : parts) {
        const auto* t = std::get_if<kc::Text>(&p);
        if (!t) continue;
        if (!first) out += '\n';
        out += t->text;
        first = false;
    }
    return out;
}

void AiStreamRunner::emit_agent_error(const AiRunContext& ctx, std::optional<std::int32_t> code,
                                      std::string message) const {
    auto chat = sessions_->chat_id(ctx.req_id);
    // Without a chat for this request the error is dropped silently.
    if (!chat) return;
    RespAgentError e;
    e.head.req_id = ctx.req_id;
    e.code = code;
    e.error = std::move(message);
    agents_->handler_agent_event(RespEventAgent::error(std::move(e)), *chat);
}

// Cancellation has no branch here and would be reported as an ordinary error, so handle_cancelled
// has to be tried first.
bool AiStreamRunner::handle_error(const AiRunContext& ctx, const ka::StreamingError& error, AgentRole role) const {
    if (const auto* p = error.prompt(); p && p->kind() == ka::PromptError::Kind::MaxTurnsError) {
        spdlog::info("[ai] 达到最大迭代 req_id={} run_id={} max_turns={}", ctx.req_id, ctx.run_id, p->max_turns());
        // The memory is replaced before the mark is set, so whoever acts on the mark finds the
        // run's history in place.
        replace_memory(ctx, p->chat_history());
        mark_auto_continue(ctx);
        return false;
    }
    spdlog::warn("[ai] 流出错 req_id={} run_id={} role={} error={}", ctx.req_id, ctx.run_id, as_name(role),
                 error.what());
    // This stands before the branches that return, so an idle timeout or a proxy code resets the
    // client as well.
    if (completion_of(error)) {
        ProvideFactory::reset_http_client();
        spdlog::warn("[ai] 补全请求失败已重置 provider http client req_id={} run_id={}", ctx.req_id, ctx.run_id);
    }
    if (is_idle_timeout(error)) {
        emit_agent_error(ctx, 40089, "");
        return true;
    }
    if (const std::int32_t code = proxy_result_code(error); code != 199) {
        // The code counts as handled either way; with push_error off it is only logged.
        if (ctx.flags.push_error) {
            emit_agent_error(ctx, code, "");
        } else {
            spdlog::warn("[ai] 子运行命中权限类错误，交由主运行报告 req_id={} run_id={} code={}", ctx.req_id,
                         ctx.run_id, code);
        }
        return true;
    }
    emit_agent_error(ctx, std::nullopt, error.what());
    return true;
}

bool AiStreamRunner::handle_cancelled(const AiRunContext& ctx, const ka::StreamingError& error,
                                      std::unordered_set<std::string>& active) const {
    const auto* p = error.prompt();
    if (!p || p->kind() != ka::PromptError::Kind::PromptCancelled) return false;
    // Counted before the set is handed on, so the log shows how many calls were open at the
    // cancellation.
    const std::size_t pending = active.size();
    finish_active_tool_calls(ctx, active);
    const std::size_t n = replace_memory(ctx, p->chat_history());
    spdlog::warn("[ai] 流被取消，已回写记忆 run_id={} pending_tools={} memory_msgs={}", ctx.run_id, pending, n);
    return true;
}

void AiStreamRunner::mark_auto_continue(const AiRunContext& ctx) const {
    if (!ctx.flags.auto_continue) return;
    auto entry = sessions_->get(ctx.req_id);
    // A nested run's parent decides about its own continuation.
    if (!entry || entry->parent_req_id()) return;
    entry->mark_auto_continue();
}

void AiStreamRunner::handle_continue(const AiRunContext& ctx, const ka::PromptResponse& response,
                                     const std::unordered_set<std::string>& active) const {
    // Besides ruling out open tool calls, this guards back() below, which is undefined on an empty
    // vector. Only the last completion's finish reason counts.
    if (!active.empty() || response.completion_calls.empty()) return;
    const auto& reason = response.completion_calls.back().finish_reason;
    if (!reason || reason->kind != kc::FinishReason::Kind::Length) return;
    for (const auto& c : response.content) {
        // An answer holding a tool call is never marked here, even when it was cut at the length
        // limit.
        if (std::holds_alternative<kc::ToolCall>(c)) return;
    }
    spdlog::info("[ai] 输出被截断 req_id={} run_id={}", ctx.req_id, ctx.run_id);
    mark_auto_continue(ctx);
}

// Once output has appeared the error is not put down to images. The history is searched, under its
// lock, only when the prompt itself has none.
bool AiStreamRunner::is_images_rejected(const AiRunContext& ctx, const ka::StreamingError& error, bool output) const {
    if (output) return false;
    bool images = ctx.prompt_image_count() > 0;
    if (!images) {
        std::lock_guard lk(ctx.history->mu);
        for (const auto& m : ctx.history->messages) {
            const auto* u = std::get_if<kc::UserMessage>(&m);
            if (!u) continue;
            for (const auto& c : u->content) images = images || std::holds_alternative<kc::Image>(c);
        }
    }
    // An unknown status compares unequal to 400. Requiring an image keeps an ordinary 400 from
    // being taken for a refusal of images.
    return images && completion_status(error) == 400;
}

}  // namespace velmora
