/*
 * Decides whether a tool call may run. The gate reads the call's commands and tries the cheap
 * answers in a fixed order: command rules, silent mode, remembered allows, then session prefix
 * allows. What none of them settles becomes an open question in the pendings map, where resolve
 * can find it by call id while decide_as works on it. Settled calls are reported by emit_conflict,
 * and denied ones also by emit_answered before an exception is thrown. Approved operations are
 * kept per chat in a bounded list.
 */
#include "ai/approval/tool_conflict_manager.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <deque>
#include <mutex>

#include "ai/approval/command_prefix.hpp"
#include "ai/approval/danger_word.hpp"
#include "ai/dto/ai_run_context.hpp"
#include "ai/service/service_agent.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "base/system/app_registry.hpp"
#include "platform/service/service_command_allow.hpp"
#include "platform/service/service_command_rule.hpp"
#include "platform/service/service_config.hpp"

namespace velmora {

using boost::asio::awaitable;

// One chat's approved operations, oldest at the front. The mutex guards the lines because the
// shared object is used after the map lookup has ended.
struct ToolConflictManager::ApprovedLines {
    std::mutex mutex;
    std::deque<std::string> lines;
};

namespace {

// Tools whose every call is put to the user, whatever the mode or an allowing
// rule: they decide which programs the application starts.
bool always_asks(std::string_view tool_id) {
    return tool_id == "mcp_create" || tool_id == "mcp_update" || tool_id == "mcp_delete";
}

// Removes the open question when the decision returns, unless a newer one took its place.
struct PendingEntry {
    ToolConflictManager::Pendings& map;
    std::string call_id;
    ToolConflictManager::PendingRef pending;
    // As a destructor this runs when decide_as throws as well as when it returns. The comparison
    // is on the question object, not the call id: if a second question was put under the same id,
    // the end of the first leaves it in place.
    ~PendingEntry() {
        auto current = map.get(call_id);
        if (current && *current == pending) map.remove(call_id);
    }
};

}  // namespace

// The session allows, the approved lines and the open questions are created here and not passed
// in, so they start empty with each manager.
ToolConflictManager::ToolConflictManager(std::shared_ptr<const AgentService> agents,
                                         std::shared_ptr<const ConfigService> config,
                                         std::shared_ptr<const FlowCommandAudit> auditor,
                                         std::shared_ptr<const CommandRuleService> rules,
                                         std::shared_ptr<const CommandAllowService> allows,
                                         std::shared_ptr<const ChatSessionCacheManager> sessions)
    : agents_(std::move(agents)),
      config_(std::move(config)),
      session_allows_(std::make_shared<SessionAllowStore>()),
      auditor_(std::move(auditor)),
      rules_(std::move(rules)),
      allows_(std::move(allows)),
      approved_(create_approved()),
      sessions_(std::move(sessions)),
      pendings_(create_pendings()) {}

std::shared_ptr<ToolConflictManager::Approved> ToolConflictManager::create_approved() {
    return std::make_shared<Approved>();
}
std::shared_ptr<ToolConflictManager::Pendings> ToolConflictManager::create_pendings() {
    return std::make_shared<Pendings>();
}

// ---- the gate

awaitable<void> ToolConflictManager::confirm_value(const AiRunContext& ctx, std::string call_id, std::string tool_id,
                                                   json::Value args) const {
    // From here on, a return lets the call go ahead and a denial leaves as an exception. Args is
    // moved into whichever event or question ends the path, so each of those branches must return
    // or throw straight after.
    const auto subject = ConflictSubject::from_args(args.raw());
    const auto config = co_await config_->select_config();
    const auto rule = CommandPrefixRule::shared_from_config(config ? &*config : nullptr);
    const auto danger_words = config ? danger_word::split_words(config->danger_words) : std::vector<std::string>{};
    const bool compound = std::any_of(subject.commands.begin(), subject.commands.end(),
                                      [](const std::string& c) { return CommandPrefixRule::is_compound(c); });
    // Each command's tokens once: for the rules, the batch prefix and the question.
    std::vector<std::vector<std::string>> tokens;
    // The entries run parallel to subject.commands; the rule loop below relies on tokens[i]
    // belonging to commands[i].
    for (const auto& command : subject.commands) tokens.push_back(rule->tokens_of(command));
    auto prefix = batch_prefix(*rule, tokens);
    std::vector<std::string> single_tokens;
    // Stays empty for a batch or a compound command. That emptiness is what later makes remember
    // store the exact hash instead of a rule on the tokens.
    if (tokens.size() == 1 && !compound) single_tokens = tokens.front();
    // Has to be built before the prefix is moved into an event.
    const auto session_key = subject.session_prefix_key(tool_id, prefix);

    // Command rules: the strictest hit over every command (every segment of
    // a compound one), the later one on a tie.
    std::optional<std::string> reason;
    {
        const auto devices = subject.allow_device_ids();
        std::optional<RuleHit> best;
        auto judge = [&](const std::vector<std::string>& words) {
            auto hit = rules_->evaluate(words, devices);
            // A higher decision number is stricter, and >= lets a later equal hit replace the
            // earlier one. Hits 1, 3, 2 leave the 3; hits 2, 2 leave the second, whose prefix and
            // justification then appear in the reason.
            if (hit && (!best || hit->decision >= best->decision)) best = std::move(hit);
        };
        for (std::size_t i = 0; i < subject.commands.size(); ++i) {
            if (!CommandPrefixRule::is_compound(subject.commands[i])) {
                judge(tokens[i]);
                continue;
            }
            // Segments are judged one by one, so a forbidden command is also found behind a
            // harmless first one.
            for (const auto piece : CommandPrefixRule::segments(subject.commands[i])) judge(rule->tokens_of(piece));
        }
        // Decision 1 lets the call through before danger words are looked at. For a compound
        // command or an always-asking tool it settles nothing, and the checks further down take
        // over.
        if (best && best->decision == 1 && !compound && !always_asks(tool_id)) {
            spdlog::info("[ai] 命令规则放行 tool_id={} call_id={} rule_id={} prefix={}", tool_id, call_id,
                         best->rule_id, best->prefix);
            emit_conflict(ctx, call_id, tool_id, std::move(args), true, std::nullopt, std::move(prefix));
            co_return;
        }
        // Decision 3 is tested without regard to compound commands or always-asking tools, so it
        // stops those too. The event gets a copy of the text because the exception still needs it.
        if (best && best->decision == 3) {
            auto text = rule_reason("forbidden by command rule", *best);
            spdlog::warn("[ai] 命令规则禁止 tool_id={} call_id={} rule_id={} prefix={}", tool_id, call_id,
                         best->rule_id, best->prefix);
            emit_conflict(ctx, call_id, tool_id, std::move(args), false, text, std::move(prefix));
            emit_answered(ctx, call_id, tool_id, AgentAnswerCode::Reject);
            throw AiToolError::denied(std::move(text));
        }
        // Other decisions deny nothing by themselves; their text goes along to decide_as as the
        // reason for asking.
        if (best && best->decision != 1) reason = rule_reason("command rule requires confirmation", *best);
    }

    // Tools that always ask skip all three shortcuts in this block and go directly to the
    // question.
    if (!always_asks(tool_id)) {
        // Silent mode settles the call unless a chat step hits a danger word.
        if (sessions_->confirm_mode(ctx.req_id) == static_cast<std::uint8_t>(ConfirmMode::Silent) &&
            !(silent_asks_user(ctx.req_id) && hits_danger_word(subject, danger_words))) {
            // Throws on a danger word, so reaching the return means the call was allowed and
            // reported.
            guard_by_danger_word(ctx, call_id, tool_id, std::move(args), subject, danger_words, std::move(prefix));
            co_return;
        }
        // Tied to the exact hash of the subject, which is why a compound command can be settled
        // here but not by the prefix check that follows.
        if (is_remembered(tool_id, subject)) {
            spdlog::info("[ai] 命中已记住的放行 tool_id={} call_id={}", tool_id, call_id);
            emit_conflict(ctx, call_id, tool_id, std::move(args), true, std::nullopt, std::move(prefix));
            co_return;
        }
        // A prefix also matches commands whose remaining words differ from those the user saw, so
        // compound commands and danger words are excluded and still lead to a question.
        if (!compound && is_session_allowed(ctx.req_id, session_key) && !hits_danger_word(subject, danger_words)) {
            spdlog::info("[ai] 命中本会话同前缀放行 tool_id={} call_id={} prefix={}", tool_id, call_id,
                         prefix ? std::string_view(*prefix) : std::string_view("-"));
            emit_conflict(ctx, call_id, tool_id, std::move(args), true, std::nullopt, std::move(prefix));
            co_return;
        }
    }

    auto pending = ToolConflictPending::make(tool_id, session_key, resolve_chat_id(ctx.req_id), subject,
                                             std::move(single_tokens));
    // The question must be in the map before decide_as starts, or an answer arriving early would
    // find an unknown call id. The entry guard then lives in this coroutine until the decision
    // ends.
    pendings_->put(call_id, pending);
    PendingEntry entry{*pendings_, call_id, pending};
    co_await decide_as(std::move(reason), std::move(prefix), std::move(args), ctx, call_id, pending, danger_words,
                       always_asks(tool_id));
}

// ---- records and checks

std::optional<std::string> ToolConflictManager::resolve_chat_id(const std::string& req_id) const {
    return sessions_->chat_id(req_id);
}

std::string ToolConflictManager::rule_reason(std::string_view decision_text, const RuleHit& hit) {
    // With the prefix rm and no justification the text stops after the quoted prefix; a
    // justification is added behind a dash.
    if (hit.justification.empty()) return fmt::format("{}: `{}`", decision_text, hit.prefix);
    return fmt::format("{}: `{}` \u2014 {}", decision_text, hit.prefix, hit.justification);
}

// Splits the commands itself, for callers that hold only the subject; the gate uses the other
// overload with the tokens it already has.
std::optional<std::string> ToolConflictManager::batch_prefix(const CommandPrefixRule& rule,
                                                             const ConflictSubject& subject) {
    std::vector<std::vector<std::string>> tokens;
    for (const auto& command : subject.commands) tokens.push_back(rule.tokens_of(command));
    return batch_prefix(rule, tokens);
}

std::optional<std::string> ToolConflictManager::batch_prefix(const CommandPrefixRule& rule,
                                                             const std::vector<std::vector<std::string>>& tokens) {
    if (tokens.empty()) return std::nullopt;
    std::vector<std::string> kept;
    for (const auto& words : tokens) {
        auto p = rule.prefix_of_tokens(words);
        // Keeps the first occurrence of each prefix in command order: git, npm, git gives "git +
        // npm". A call without commands has no prefix at all, which differs from an empty one.
        if (std::find(kept.begin(), kept.end(), p) == kept.end()) kept.push_back(std::move(p));
    }
    return fmt::format("{}", fmt::join(kept, " + "));
}

// The allow must exist on each device of the subject: if it is stored for a but not for b, a call
// on both is asked again.
bool ToolConflictManager::is_remembered(const std::string& tool_id, const ConflictSubject& subject) const {
    for (const auto& device : subject.allow_device_ids())
        if (!allows_->is_allowed(device, tool_id, subject.hash)) return false;
    return true;
}

bool ToolConflictManager::is_session_allowed(const std::string& req_id, const std::string& session_key) const {
    const auto chat_id = sessions_->chat_id(req_id);
    // Session allows are filed by chat, so a request without one cannot have any.
    if (!chat_id) return false;
    return session_allows_->is_allowed(*chat_id, session_key);
}

bool ToolConflictManager::hits_danger_word(const ConflictSubject& subject,
                                           const std::vector<std::string>& danger_words) {
    return std::any_of(subject.commands.begin(), subject.commands.end(), [&](const std::string& c) {
        return danger_word::match_danger(c, danger_words).has_value();
    });
}

// The first matching command denies the whole call, and the later ones are not examined. Moving
// args inside the loop is sound because that branch ends in a throw. If no command matches, the
// call is reported as allowed.
void ToolConflictManager::guard_by_danger_word(const AiRunContext& ctx, const std::string& call_id,
                                               const std::string& tool_id, json::Value args,
                                               const ConflictSubject& subject,
                                               const std::vector<std::string>& danger_words,
                                               std::optional<std::string> session_prefix) const {
    for (const auto& command : subject.commands) {
        const auto word = danger_word::match_danger(command, danger_words);
        if (!word) continue;
        auto text = fmt::format(
            "this step matched the dangerous-operation keyword \"{}\"; silent background execution only allows "
            "read-only actions, so it was skipped",
            *word);
        spdlog::warn("[ai] 危险关键字拦截 tool_id={} call_id={} word={}", tool_id, call_id, *word);
        emit_conflict(ctx, call_id, tool_id, std::move(args), false, text, std::move(session_prefix));
        emit_answered(ctx, call_id, tool_id, AgentAnswerCode::Reject);
        throw AiToolError::denied(std::move(text));
    }
    emit_conflict(ctx, call_id, tool_id, std::move(args), true, std::nullopt, std::move(session_prefix));
}

bool ToolConflictManager::silent_asks_user(const std::string& req_id) const {
    const auto entry = sessions_->get(req_id);
    if (!entry) return false;
    const auto code = static_cast<std::uint16_t>(entry->context->origin);
    // The 16-bit subtraction wraps, which makes this one comparison a range test that is false
    // just for origins 2 to 5. Origin 2 gives 65532 and 5 gives 65535, both not below the limit; 1
    // gives 65531 and 6 gives 0, both below it. Without the cast back to 16 bits, small origins
    // would give negative numbers and the test would change.
    return static_cast<std::uint16_t>(code - 6) < 65532;
}

// An unknown request or a tool missing from its list counts as not read-only; empty tool
// references are passed over.
bool ToolConflictManager::is_read_only_tool(const std::string& req_id, std::string_view tool_id) const {
    const auto entry = sessions_->get(req_id);
    if (!entry) return false;
    return std::any_of(entry->tools.begin(), entry->tools.end(),
                       [&](const ToolRef& t) { return t && t->wire_name() == tool_id && t->read_only(); });
}

// Appends first and trims after, so the newest line is kept and the oldest goes once
// kApprovedLimit is exceeded. Questions without a chat leave no line.
void ToolConflictManager::record_approved(const ToolConflictPending& pending) const {
    if (!pending.chat_id) return;
    const auto log = approved_->get_or_insert(*pending.chat_id, [] { return std::make_shared<ApprovedLines>(); });
    std::lock_guard lock(log->mutex);
    log->lines.push_back(fmt::format("{}: {}", pending.tool_id, pending.subject.text));
    while (log->lines.size() > kApprovedLimit) log->lines.pop_front();
}

std::vector<std::string> ToolConflictManager::approved_log(const std::string& req_id) const {
    const auto chat_id = sessions_->chat_id(req_id);
    if (!chat_id) return {};
    const auto log = approved_->get(*chat_id);
    if (!log) return {};
    std::lock_guard lock((*log)->mutex);
    // Copied while the lock is held, so the caller can use the list freely while new approvals
    // come in.
    return {(*log)->lines.begin(), (*log)->lines.end()};
}

// Only reports a call that was allowed elsewhere: it checks no rule, opens no question and adds
// nothing to the approved lines.
void ToolConflictManager::record_auto_allowed_value(const AiRunContext& ctx, const std::string& call_id,
                                                    const std::string& tool_id, json::Value args) const {
    spdlog::info("[ai] 白名单自动放行 tool_id={} call_id={}", tool_id, call_id);
    emit_conflict(ctx, call_id, tool_id, std::move(args), true, std::nullopt, std::nullopt);
}

VELMORA_COMPONENT(ToolConflictManager, 200, [](AppRegistry& app) {
    return std::make_shared<ToolConflictManager>(app.require<AgentService>(), app.require<ConfigService>(),
                                                 app.require<FlowCommandAudit>(), app.require<CommandRuleService>(),
                                                 app.require<CommandAllowService>(),
                                                 app.require<ChatSessionCacheManager>());
});

}  // namespace velmora
