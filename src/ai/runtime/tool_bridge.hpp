// Lets a running script call the assistant's other tools: a token per script
// run, bound to the run that started it and to the live output of the
// script's own call; each bridged call runs as a nested tool call of that run.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ai/runtime/tool_call_chunk_push.hpp"
#include "ai/tools/tool_base.hpp"
#include "base/base_app.hpp"
#include "base/sync.hpp"
#include "core/json/value.hpp"

namespace velmora {

class AgentService;
class ChatSessionCacheManager;
class McpToolSource;

// One live token: the run that started the script and its call's live output.
struct BridgeSession {
    ChunkCallback output;
    RunContextRef run;
};

class ToolBridge : public BaseApp {
public:
    using McpLookup = std::function<std::shared_ptr<const McpToolSource>()>;

    ToolBridge(std::shared_ptr<const AgentService> agents, DonePushRef done, McpLookup mcp,
               std::shared_ptr<const ChatSessionCacheManager> sessions);
    std::string_view name() const override { return "ToolBridge"; }

    void set_endpoint(std::string url) const;
    // Throws "tool bridge endpoint is not configured".
    std::string endpoint() const;
    std::string issue(RunContextRef run, ChunkCallback output) const;
    void revoke(const std::string& token) const;
    std::size_t session_count() const;

    // The main agent's tool of that name for the request, wrapped as the agent
    // gets it; throws "unknown req_id: {}" or "unknown tool: {}".
    kiln_agent::DynamicTool resolve_tool(const std::string& req_id, const std::string& tool) const;
    // The tool-call event of a nested call under the run.
    void emit_tool_call(const AiRunContext& run, const std::string& call_id, const std::string& tool,
                        const json::Value& args) const;
    // One bridged call: the tool's output text, or throws the failure's text.
    // `abandoned` cancelled (the caller went away) cancels the nested call.
    boost::asio::awaitable<std::string> call(std::string token, std::string tool, json::Value args,
                                             std::optional<CancelToken> abandoned = std::nullopt) const;

private:
    struct State;
    std::shared_ptr<const AgentService> agents_;
    DonePushRef done_;
    McpLookup mcp_;
    std::shared_ptr<const ChatSessionCacheManager> sessions_;
    std::shared_ptr<State> state_;
};

}  // namespace velmora
