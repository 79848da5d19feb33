// The approval gate of the assistant's tools. A tool that changes something
// awaits `confirm_before_execute` for its call before it acts: the gate
// settles the call by the user's command rules, the silent mode, remembered
// and session allows and danger words, or registers an open question and
// decides by the chat's confirm mode (auditor model, user). The answers of
// the user arrive through `resolve`.
//
// Outcomes: the awaited call returns (allowed) or throws `AiToolError`:
// denied (the model reads "tool denied: {}") or an execution failure.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/approval/conflict_subject.hpp"
#include "ai/approval/flow_command_audit.hpp"
#include "ai/approval/pending.hpp"
#include "ai/approval/session_allow.hpp"
#include "ai/session/chat_session_cache_entry.hpp"
#include "base/base_app.hpp"
#include "base/dao/sharded_map.hpp"
#include "core/ai_tool_error.hpp"
#include "core/json/codec.hpp"
#include "core/model/ws/req_payload.hpp"

namespace velmora {

class AgentService;
class AiRunContext;
class ChatSessionCacheManager;
class CommandAllowService;
class CommandRuleService;
class ConfigService;
struct CommandPrefixRule;
struct RuleHit;

class ToolConflictManager : public BaseApp {
public:
    template <class T>
    using Task = boost::asio::awaitable<T>;
    using PendingRef = std::shared_ptr<const ToolConflictPending>;
    using Pendings = dao::ShardedMap<PendingRef>;
    struct ApprovedLines;
    using Approved = dao::ShardedMap<std::shared_ptr<ApprovedLines>>;

    static constexpr std::size_t kApprovedLimit = 20;
    static constexpr std::string_view kRejectedText = "user rejected this operation";

    ToolConflictManager(std::shared_ptr<const AgentService> agents, std::shared_ptr<const ConfigService> config,
                        std::shared_ptr<const FlowCommandAudit> auditor,
                        std::shared_ptr<const CommandRuleService> rules,
                        std::shared_ptr<const CommandAllowService> allows,
                        std::shared_ptr<const ChatSessionCacheManager> sessions);
    std::string_view name() const override { return "ToolConflictManager"; }

    // ---- the gate

    // Allowed when it returns; throws AiToolError otherwise. `args` is the
    // tool's argument record (or any value with a JSON form).
    template <class Args>
    Task<void> confirm_before_execute(const AiRunContext& ctx, std::string call_id, std::string tool_id,
                                      const Args& args) const {
        std::optional<json::Value> value;
        std::optional<std::string> failure;
        try {
            value = json::to_value(args);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (failure) throw AiToolError::execution(std::move(*failure));
        co_await confirm_value(ctx, std::move(call_id), std::move(tool_id), std::move(*value));
    }
    Task<void> confirm_value(const AiRunContext& ctx, std::string call_id, std::string tool_id,
                             json::Value args) const;

    // ---- decision by confirm mode (for callers that register their own question)

    // Expects `pending` in the registry under `call_id`; the caller removes it afterwards.
    Task<void> decide(std::optional<std::string> reason, std::optional<std::string> session_prefix, json::Value args,
                      const AiRunContext& ctx, std::string call_id, PendingRef pending,
                      std::vector<std::string> danger_words) const;
    // Reports an answer already held: the answered event, then Reject denies.
    void finish(const AiRunContext& ctx, const std::string& call_id, const std::string& tool_id,
                AgentAnswerCode code) const;
    // The answer for the call; none when the confirm mode changed. Throws
    // "unknown tool conflict call_id: {}", or the cancelled error when the
    // run is cancelled or the mode channel closes.
    Task<std::optional<AgentAnswerCode>> wait_answer(const std::string& call_id, CancellationToken cancel,
                                                     ConfirmModeWatch::Receiver& mode) const;
    // The auditor's verdict on the call; never fails.
    Task<AuditOutcome> audit(const AiRunContext& ctx, std::string call_id, std::string tool_id,
                             json::Value args) const;

    // ---- answers

    // Stores what the answer asks to be remembered, hands it to the waiting
    // call and releases the open questions it covers. Throws
    // "unknown tool conflict call_id: {}".
    Task<void> resolve(std::string call_id, AgentAnswerCode code) const;
    // The lasting allows of an AllowRemember answer; throws the first store error.
    Task<void> remember(const ToolConflictPending& pending) const;
    // Pushes Allow to every other open question that passes `covered`.
    Task<void> fan_out_remembered(const std::string& call_id,
                                  std::function<bool(const ToolConflictPending&)> covered) const;

    // ---- events (never fail: an unknown request is logged)

    void emit_conflict(const AiRunContext& ctx, const std::string& call_id, const std::string& tool_id,
                       json::Value args, bool auto_allowed, std::optional<std::string> reason,
                       std::optional<std::string> session_prefix) const;
    void emit_answered(const AiRunContext& ctx, const std::string& call_id, const std::string& tool_id,
                       AgentAnswerCode code) const;

    // ---- records and checks

    std::optional<std::string> resolve_chat_id(const std::string& req_id) const;
    static std::string rule_reason(std::string_view decision_text, const RuleHit& hit);
    static std::optional<std::string> batch_prefix(const CommandPrefixRule& rule, const ConflictSubject& subject);
    // The same from the commands' tokens, in subject order.
    static std::optional<std::string> batch_prefix(const CommandPrefixRule& rule,
                                                   const std::vector<std::vector<std::string>>& tokens);
    bool is_remembered(const std::string& tool_id, const ConflictSubject& subject) const;
    bool is_session_allowed(const std::string& req_id, const std::string& session_key) const;
    static bool hits_danger_word(const ConflictSubject& subject, const std::vector<std::string>& danger_words);
    // Refuses (throws Denied) when a danger word matches, else reports the call auto-allowed.
    void guard_by_danger_word(const AiRunContext& ctx, const std::string& call_id, const std::string& tool_id,
                              json::Value args, const ConflictSubject& subject,
                              const std::vector<std::string>& danger_words,
                              std::optional<std::string> session_prefix) const;
    bool silent_asks_user(const std::string& req_id) const;
    bool is_read_only_tool(const std::string& req_id, std::string_view tool_id) const;
    void record_approved(const ToolConflictPending& pending) const;
    std::vector<std::string> approved_log(const std::string& req_id) const;
    // A call that a tool's own settings allow: logged and reported auto-allowed.
    template <class Args>
    void record_auto_allowed(const AiRunContext& ctx, const std::string& call_id, const std::string& tool_id,
                             const Args& args) const {
        std::optional<json::Value> value;
        try {
            value = json::to_value(args);
        } catch (const std::exception& e) {
            throw AiToolError::execution(e.what());
        }
        record_auto_allowed_value(ctx, call_id, tool_id, std::move(*value));
    }
    void record_auto_allowed_value(const AiRunContext& ctx, const std::string& call_id, const std::string& tool_id,
                                   json::Value args) const;

    const Pendings& pendings() const { return *pendings_; }
    Pendings& pendings() { return *pendings_; }
    const SessionAllowStore& session_allows() const { return *session_allows_; }

    static std::shared_ptr<Approved> create_approved();
    static std::shared_ptr<Pendings> create_pendings();

private:
    // `decide`; with `always_ask` every pass asks the user, whatever the mode.
    Task<void> decide_as(std::optional<std::string> reason, std::optional<std::string> session_prefix,
                         json::Value args, const AiRunContext& ctx, std::string call_id, PendingRef pending,
                         std::vector<std::string> danger_words, bool always_ask) const;

    std::shared_ptr<const AgentService> agents_;
    std::shared_ptr<const ConfigService> config_;
    std::shared_ptr<SessionAllowStore> session_allows_;
    std::shared_ptr<const FlowCommandAudit> auditor_;
    std::shared_ptr<const CommandRuleService> rules_;
    std::shared_ptr<const CommandAllowService> allows_;
    std::shared_ptr<Approved> approved_;
    std::shared_ptr<const ChatSessionCacheManager> sessions_;
    std::shared_ptr<Pendings> pendings_;
};

}  // namespace velmora
