// The command auditor of confirm mode Auto: one run of the audit role over
// the recent conversation, the goal, the user's audit policy, the approved
// operations and the pending call, answering with a verdict.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/agent/role_output.hpp"
#include "base/base_app.hpp"
#include "core/json/value.hpp"

namespace velmora {

class AgentBase;
class AiRunContext;
class AiStreamRunner;
class ChatSessionCacheManager;
class ConfigService;

// What the decision makes of an audit: passed (with what the auditor
// checked, when it said) or not passed (with the reason).
struct AuditOutcome {
    bool passed = false;
    std::optional<std::string> text;
    static AuditOutcome pass(std::optional<std::string> checked) { return {true, std::move(checked)}; }
    static AuditOutcome refuse(std::string reason) { return {false, std::move(reason)}; }
    friend bool operator==(const AuditOutcome&, const AuditOutcome&) = default;
};

class FlowCommandAudit : public BaseApp {
public:
    static constexpr std::size_t kHistoryLimit = 12;
    static constexpr std::size_t kMaxTurns = 4;
    static constexpr std::size_t kToolConcurrency = 2;

    FlowCommandAudit(std::shared_ptr<const AgentBase> audit_agent, std::shared_ptr<const ConfigService> config,
                     std::shared_ptr<const AiStreamRunner> runner,
                     std::shared_ptr<const ChatSessionCacheManager> sessions);
    std::string_view name() const override { return "FlowCommandAudit"; }

    // One audit run; throws its failure ("output language addon is missing",
    // "unknown req_id: {}", the runner's error).
    boost::asio::awaitable<AuditVerdict> audit(const AiRunContext& calling, std::string tool_name, json::Value args,
                                               std::vector<std::string> approved) const;

    static std::string build_prompt(std::string_view tool_name, const json::Value& args,
                                    const std::optional<std::string>& policy, const std::vector<std::string>& approved,
                                    std::string_view user_text, const std::optional<std::string>& goal);
    // Sorted keys, two spaces per level, ": " after keys.
    static std::string pretty(const json::Value& value);

private:
    std::shared_ptr<const AgentBase> audit_agent_;
    std::shared_ptr<const ConfigService> config_;
    std::shared_ptr<const AiStreamRunner> runner_;
    std::shared_ptr<const ChatSessionCacheManager> sessions_;
};

}  // namespace velmora
