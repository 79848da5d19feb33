// The role agents' view of a running chat request: its session copy, its
// tools collected per domain with the done push, the deferred-tool store's
// tool server and the chat's title state.
#pragma once

#include <memory>

#include "ai/agent/agent_base.hpp"
#include "ai/tools/tool_collect.hpp"

namespace velmora {

class AiChatService;
class ChatSessionCacheManager;
class ToolActivationStore;
class ToolCallDonePush;

class ChatRoleServices final : public RoleServices, public BaseApp {
public:
    ChatRoleServices(std::shared_ptr<const ChatSessionCacheManager> sessions,
                     std::shared_ptr<const ToolActivationStore> activation,
                     std::shared_ptr<const ToolCallDonePush> done, std::shared_ptr<const AiChatService> chats,
                     std::function<std::shared_ptr<const McpToolSource>()> mcp)
        : sessions_(std::move(sessions)),
          activation_(std::move(activation)),
          done_(std::move(done)),
          chats_(std::move(chats)),
          mcp_(std::move(mcp)) {}
    std::string_view name() const override { return "ChatRoleServices"; }

    std::optional<RoleSession> session(const std::string& req_id) const override;
    std::vector<kiln_agent::DynamicTool> collect(const std::string& req_id, AgentDomain domain) const override;
    std::optional<kiln_agent::ToolServerHandle> tool_handle(const std::string& req_id) const override;
    // Binds with the wire names of the request's main-domain built-in tools,
    // so a later MCP sync never takes a built-in for an MCP tool.
    kiln_agent::ToolServerHandle bind_handle(const std::string& req_id,
                                             std::vector<kiln_agent::DynamicTool> tools) override;
    // The same binding with the kept built-in tools shared, not copied.
    kiln_agent::ToolServerHandle bind_main(const std::string& req_id) override;
    boost::asio::awaitable<bool> needs_title(std::string chat_id) const override;
    void resolve_mcp_pool() const override;

private:
    std::shared_ptr<const ChatSessionCacheManager> sessions_;
    std::shared_ptr<const ToolActivationStore> activation_;
    std::shared_ptr<const ToolCallDonePush> done_;
    std::shared_ptr<const AiChatService> chats_;
    std::function<std::shared_ptr<const McpToolSource>()> mcp_;
    KeptToolCollect collected_;
};

}  // namespace velmora
