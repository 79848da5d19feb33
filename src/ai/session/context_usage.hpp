// How full a chat's model context is and what fills it: the main prompt, the
// tool definitions offered, the MCP tools, the memory summary and the
// conversation, live from the running request or from the stored memory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/base_app.hpp"
#include "core/json/record.hpp"
#include "kiln/agent/tool.hpp"

namespace velmora {

class AiChatMemoryService;
class AiProvideService;
class ChatSessionCacheManager;
class McpToolSource;
class ToolManager;

struct ContextUsage {
    bool live = false;
    std::uint64_t total = 0;
    std::uint64_t summary = 0;
    std::uint64_t measured = 0;
    std::uint64_t mcp_tools = 0;
    std::uint64_t token_limit = 0;
    std::uint64_t conversation = 0;
    std::uint64_t system_prompt = 0;
    std::uint64_t tool_definitions = 0;
};
VELMORA_JSON(ContextUsage, (live, total, summary, measured, mcp_tools, token_limit, conversation, system_prompt,
                            tool_definitions))
VELMORA_JSON_OPTIONS(ContextUsage, o) { o.camel_case(); }

class ContextUsageService : public BaseApp {
public:
    ContextUsageService(std::shared_ptr<const ToolManager> tools, std::shared_ptr<const McpToolSource> mcp,
                        std::shared_ptr<const AiProvideService> provides,
                        std::shared_ptr<const AiChatMemoryService> memory,
                        std::shared_ptr<const ChatSessionCacheManager> sessions)
        : tools_(std::move(tools)),
          mcp_(std::move(mcp)),
          provides_(std::move(provides)),
          memory_(std::move(memory)),
          sessions_(std::move(sessions)) {}
    std::string_view name() const override { return "ContextUsageService"; }

    // `provide_id` "" or "-" names no provider. Throws the memory or provider lookup's error.
    boost::asio::awaitable<ContextUsage> usage(std::string chat_id, std::string provide_id) const;
    static std::uint64_t definition_tokens(const kiln_core::ToolDefinition& definition);

private:
    std::shared_ptr<const ToolManager> tools_;
    std::shared_ptr<const McpToolSource> mcp_;
    std::shared_ptr<const AiProvideService> provides_;
    std::shared_ptr<const AiChatMemoryService> memory_;
    std::shared_ptr<const ChatSessionCacheManager> sessions_;
};

}  // namespace velmora
