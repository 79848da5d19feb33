#include "ai/agent/role_services.hpp"

#include <fmt/format.h>

#include "ai/agent/role_output.hpp"
#include "ai/hook/context_hooks.hpp"
#include "ai/runtime/tool_activation.hpp"
#include "ai/runtime/tool_call_done_push.hpp"
#include "ai/service/service_ai_chat.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "ai/tools/tool_collect.hpp"
#include "base/system/app_registry.hpp"
#include "core/error.hpp"

namespace velmora {

namespace ka = kiln_agent;

std::optional<RoleSession> ChatRoleServices::session(const std::string& req_id) const {
    auto entry = sessions_->get(req_id);
    if (!entry) return std::nullopt;
    RoleSession s;
    s.main = entry->provide;
    s.assist = entry->light_provide();
    s.chat_id = entry->chat_id();
    s.thinking_level = entry->context->thinking_level;
    s.confirm_mode = static_cast<std::int32_t>(entry->confirm_mode().get());
    return s;
}

std::vector<ka::DynamicTool> ChatRoleServices::collect(const std::string& req_id, AgentDomain domain) const {
    auto entry = sessions_->get(req_id);
    if (!entry) return {};
    const ToolList tools = entry->tools;
    entry.reset();
    const auto pool = domain == AgentDomain::Main ? mcp_() : std::make_shared<const McpToolSource>();
    return collected_.collect(tools, *pool, static_cast<std::uint8_t>(domain), done_);
}

std::optional<ka::ToolServerHandle> ChatRoleServices::tool_handle(const std::string& req_id) const {
    return activation_->handle(req_id);
}

ka::ToolServerHandle ChatRoleServices::bind_handle(const std::string& req_id, std::vector<ka::DynamicTool> tools) {
    auto entry = sessions_->get(req_id);
    auto names = entry ? ToolBaseCollect::main_builtin_names(entry->tools) : std::set<std::string>{};
    entry.reset();
    return activation_->bind_handle(req_id, std::move(tools), std::move(names));
}

ka::ToolServerHandle ChatRoleServices::bind_main(const std::string& req_id) {
    auto entry = sessions_->get(req_id);
    if (!entry) return activation_->bind_handle(req_id, SharedTools{}, std::make_shared<const std::set<std::string>>());
    const ToolList tools = entry->tools;
    entry.reset();
    auto shared = collected_.collect_shared(tools, *mcp_(), static_cast<std::uint8_t>(AgentDomain::Main), done_);
    auto handle = activation_->bind_handle(req_id, shared.tools, std::move(shared.wire_names));
    // The catalogue the main agent's tool activation reads at its first call:
    // bound beside the router, it is made while the thread would wait.
    (void)activation_->catalog(req_id);
    // And so is what that call offers, while the catalogue and names stay.
    if (auto chat = sessions_->chat_id(req_id)) activation_->prepare_offer(req_id, *chat, &ToolActiveHook::offer_of);
    return handle;
}

boost::asio::awaitable<bool> ChatRoleServices::needs_title(std::string chat_id) const {
    co_return co_await chats_->needs_title(std::move(chat_id));
}

void ChatRoleServices::resolve_mcp_pool() const { (void)mcp_(); }

VELMORA_COMPONENT(ChatRoleServices, 200, [](AppRegistry& app) {
    auto sessions = app.require<ChatSessionCacheManager>();
    auto activation = app.require<ToolActivationStore>();
    auto done = app.require<ToolCallDonePush>();
    auto chats = app.require<AiChatService>();
    auto* reg = &app;
    return std::make_shared<ChatRoleServices>(std::move(sessions), std::move(activation), std::move(done),
                                              std::move(chats), [reg]() -> std::shared_ptr<const McpToolSource> {
                                                  auto pool = reg->get<McpToolSource>();
                                                  if (!pool) throw Error("McpToolSource component not exists in registry");
                                                  return pool;
                                              });
});

// The request-bound roles, each a component over the chat's services.
#define VELMORA_ROLE_AGENT(Type)                                                          \
    VELMORA_COMPONENT(Type, 200, [](AppRegistry& app) {                                   \
        return std::make_shared<Type>(std::shared_ptr<RoleServices>(app.require<ChatRoleServices>())); \
    })
VELMORA_ROLE_AGENT(AgentMain);
VELMORA_ROLE_AGENT(AgentDirect);
VELMORA_ROLE_AGENT(AgentAlert);
VELMORA_ROLE_AGENT(AgentDiscover);
VELMORA_ROLE_AGENT(AgentRouter);
VELMORA_ROLE_AGENT(AgentAudit);

}  // namespace velmora
