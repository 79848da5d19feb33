#include "ai/agent/agent_base.hpp"
#include "ai/agent/role_output.hpp"

#include <nlohmann/json.hpp>

#include "ai/agent/role_prompts.hpp"
#include "ai/provide/provide_factory.hpp"
#include "core/error.hpp"

namespace velmora {

using boost::asio::awaitable;

RoleSession RoleAgent::session_of(const std::string& req_id) const {
    auto s = services_->session(req_id);
    if (!s) throw Error("unknown req_id: " + req_id);
    return std::move(*s);
}

awaitable<kiln_agent::Agent> AgentMain::build_ai_agent(std::string req_id) const {
    const RoleSession s = session_of(req_id);
    const std::string preamble = prompts::render_main_prompt(s.confirm_mode);
    // A rebuilt main agent keeps the request's tool server and what it activated.
    std::optional<kiln_agent::ToolServerHandle> handle = services_->tool_handle(req_id);
    if (!handle) handle = services_->bind_main(req_id);
    const auto level = s.thinking_level ? std::optional<std::string_view>(*s.thinking_level) : std::nullopt;
    co_return ProvideFactory::finish_agent(s.main, preamble, {}, std::move(handle), ProvideFactory::level_params(s.main, level));
}

void AgentMain::bind_tools(const std::string& req_id) const {
    if (services_->tool_handle(req_id) || !services_->session(req_id)) return;
    services_->bind_main(req_id);
}

awaitable<kiln_agent::Agent> AgentDirect::build_ai_agent(std::string req_id) const {
    const RoleSession s = session_of(req_id);
    const auto level = s.thinking_level ? std::optional<std::string_view>(*s.thinking_level) : std::nullopt;
    co_return ProvideFactory::finish_agent(s.main, prompts::direct_prompt(), {}, std::nullopt,
                                           ProvideFactory::level_params(s.main, level));
}

awaitable<kiln_agent::Agent> AgentAlert::build_ai_agent(std::string req_id) const {
    const RoleSession s = session_of(req_id);
    auto tools = services_->collect(req_id, AgentDomain::Alert);
    co_return ProvideFactory::finish_agent(s.main, prompts::alert_prompt(), std::move(tools), std::nullopt,
                                           ProvideFactory::id_params(s.main));
}

awaitable<kiln_agent::Agent> AgentDiscover::build_ai_agent(std::string req_id) const {
    const RoleSession s = session_of(req_id);
    auto tools = services_->collect(req_id, AgentDomain::Discover);
    co_return ProvideFactory::finish_agent(s.main, prompts::discover_prompt(), std::move(tools), std::nullopt,
                                           ProvideFactory::id_params(s.main));
}

awaitable<kiln_agent::Agent> AgentRouter::build_ai_agent(std::string req_id) const {
    const RoleSession s = session_of(req_id);
    const bool titled = !co_await services_->needs_title(s.chat_id);
    co_return ProvideFactory::build_agent_without_thinking(s.light_provide(), prompts::render_router_prompt(!titled), {});
}

awaitable<kiln_agent::Agent> AgentAudit::build_ai_agent(std::string req_id) const {
    const RoleSession s = session_of(req_id);
    services_->resolve_mcp_pool();
    auto tools = services_->collect(req_id, AgentDomain::Audit);
    co_return ProvideFactory::build_agent_without_thinking(s.light_provide(), prompts::audit_prompt(), std::move(tools));
}

}  // namespace velmora
