/*
 * Has a second agent judge a pending tool call and returns its verdict. The audit takes a slimmed
 * copy of the calling run's history, builds the audit agent, and puts the user's intent, the
 * policy, the approved operations and the call itself into one prompt. These go into a fresh run
 * context under the same req_id, which the stream runner carries out in the audit role. The object
 * keeps no state between audits, and failures reach the caller as exceptions.
 */
#include "ai/approval/flow_command_audit.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "ai/agent/agent_base.hpp"
#include "ai/dto/ai_run_context.hpp"
#include "ai/memory/chat_item_format.hpp"
#include "ai/memory/history_slim.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "ai/stream/stream_runner.hpp"
#include "base/system/app_registry.hpp"
#include "core/error.hpp"
#include "core/utf8_util.hpp"
#include "platform/service/service_config.hpp"

namespace velmora {

using boost::asio::awaitable;

namespace {

constexpr std::string_view kLanguageAddon = "[输出语言]";

// The marker has to open a text part of a user message; the same words further inside the text, or
// in a message of another role, do not count.
bool is_language_addon(const kiln_core::Message& m) {
    const auto* user = std::get_if<kiln_core::UserMessage>(&m);
    if (!user) return false;
    for (const auto& part : user->content) {
        const auto* text = std::get_if<kiln_core::Text>(&part);
        if (text && text->text.starts_with(kLanguageAddon)) return true;
    }
    return false;
}

}  // namespace

FlowCommandAudit::FlowCommandAudit(std::shared_ptr<const AgentBase> audit_agent,
                                   std::shared_ptr<const ConfigService> config,
                                   std::shared_ptr<const AiStreamRunner> runner,
                                   std::shared_ptr<const ChatSessionCacheManager> sessions)
    : audit_agent_(std::move(audit_agent)),
      config_(std::move(config)),
      runner_(std::move(runner)),
      sessions_(std::move(sessions)) {}

std::string FlowCommandAudit::pretty(const json::Value& value) {
    // The replace handler turns invalid UTF-8 into replacement characters, where the default
    // handler would throw and end the audit over a stray byte in the arguments.
    return value.raw().dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Sections without content are left out along with their heading: a policy of blanks trims to
// nothing and adds none, and neither does an empty approved list. The pending call is always last.
std::string FlowCommandAudit::build_prompt(std::string_view tool_name, const json::Value& args,
                                           const std::optional<std::string>& policy,
                                           const std::vector<std::string>& approved, std::string_view user_text,
                                           const std::optional<std::string>& goal) {
    std::string out = intent_prefix(user_text, goal);
    if (policy) {
        const auto trimmed = utf8_util::trim(*policy);
        if (!trimmed.empty()) out += fmt::format("[审核策略]\n{}\n\n", trimmed);
    }
    if (!approved.empty()) out += fmt::format("[本轮已批准]\n{}\n\n", fmt::join(approved, "\n"));
    out += fmt::format("[待审核操作]\n工具: {}\n参数:\n{}", tool_name, pretty(args));
    return out;
}

awaitable<AuditVerdict> FlowCommandAudit::audit(const AiRunContext& calling, std::string tool_name, json::Value args,
                                                std::vector<std::string> approved) const {
    auto history = std::make_shared<SharedHistory>();
    {
        // The lock covers just the copy and is released before the first co_await, so the calling
        // run's history is not blocked while the audit runs.
        std::lock_guard lock(calling.history->mu);
        history->messages = slim_history(calling.history->messages, kHistoryLimit);
    }
    const std::string req_id = calling.req_id;
    auto agent = co_await audit_agent_->build_ai_agent(req_id);
    const auto config = co_await config_->select_config();
    std::optional<std::string> policy;
    if (config) policy = config->audit_policy;
    std::vector<kiln_core::Message> addon;
    // Of the calling run's addon messages only the language ones are handed on, and without at
    // least one the audit fails before a run starts.
    for (const auto& m : calling.addon_messages)
        if (is_language_addon(m)) addon.push_back(m);
    if (addon.empty()) throw Error("output language addon is missing");
    std::optional<std::string> goal;
    if (auto scene = sessions_->scene(req_id)) goal = scene->goal;
    auto prompt = build_prompt(tool_name, args, policy, approved, calling.prompt, goal);

    auto agents = audit_agent_;
    // Captures the agent source by shared pointer, so building an agent again later does not
    // depend on this object still existing.
    auto builder = std::make_shared<const AgentBuildFn>(
        [agents](const std::string& id) -> awaitable<kiln_agent::Agent> { co_return co_await agents->build_ai_agent(id); });
    // The context shares the caller's req_id, chat id and cancel handle but owns its history, so
    // messages added by the audit stay out of the calling conversation. The run is bounded by
    // kMaxTurns (4) and kToolConcurrency (2).
    auto ctx = std::make_shared<AiRunContext>(AiRunContext::make(req_id, std::move(agent), std::move(prompt),
                                                                 AiRunFlags{}, kMaxTurns, std::move(history),
                                                                 kToolConcurrency, calling.chat_id, std::move(builder),
                                                                 std::move(addon), calling.cancel));
    co_return co_await runner_->run_stream<AuditVerdict>(std::move(ctx), AgentRole::Audit);
}

VELMORA_COMPONENT(FlowCommandAudit, 200, [](AppRegistry& app) {
    return std::make_shared<FlowCommandAudit>(std::shared_ptr<const AgentBase>(app.require<AgentAudit>()),
                                              app.require<ConfigService>(), app.require<AiStreamRunner>(),
                                              app.require<ChatSessionCacheManager>());
});

}  // namespace velmora
