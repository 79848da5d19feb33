// One MCP tool as a tool of the main agent: offered under its listed name,
// each call passes the approval gate and then goes to the server with the
// tool's time-out, racing the call's and the run's cancellation. A call that
// finds its server's session ended reconnects it once first.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>

#include "ai/mcp/wrap/mcp_peer_tool.hpp"
#include "kiln/agent/tool.hpp"

namespace velmora {

class ToolConflictManager;
class ChatSessionCacheManager;

// {"__internal_call_id": call_id}: the arguments of a call whose text was blank.
nlohmann::json mcp_args_with_call_id(const std::string& call_id);

class ToolBaseMcpWrap {
public:
    static constexpr std::string_view kCallIdKey = "__internal_call_id";
    static constexpr std::string_view kCancelled = "exit_code=cancelled";

    struct SplitArgs {
        std::string call_id;
        std::string text;  // the rest, compact
        nlohmann::json object;
    };

    // The tool again on a live session of its server (after a reconnect); throws why not.
    using Revive = std::function<boost::asio::awaitable<std::shared_ptr<const McpPeerTool>>()>;

    ToolBaseMcpWrap(std::shared_ptr<const McpPeerTool> peer_tool, std::shared_ptr<const ToolConflictManager> conflict_manager,
                    std::shared_ptr<const ChatSessionCacheManager> session_cache, Revive revive = {})
        : peer_tool_(std::move(peer_tool)),
          conflict_manager_(std::move(conflict_manager)),
          session_cache_(std::move(session_cache)),
          revive_(std::move(revive)) {}

    kiln_agent::DynamicTool as_kiln_tool() &&;
    // The output text, or a failure of kind other whose text the model reads.
    boost::asio::awaitable<kiln_agent::ToolOutcome> execute(kiln_agent::Value args, kiln_agent::ToolContext& ctx) const;
    // Takes the call id out; throws AiToolError when the arguments are no
    // object or carry no call id.
    static SplitArgs split_call_id(nlohmann::json args);

private:
    // The text, or throws AiToolError; steps that a failure ends the call at.
    boost::asio::awaitable<std::string> run(nlohmann::json args, const kiln_agent::ToolContext& ctx) const;

    std::shared_ptr<const McpPeerTool> peer_tool_;
    std::shared_ptr<const ToolConflictManager> conflict_manager_;
    std::shared_ptr<const ChatSessionCacheManager> session_cache_;
    Revive revive_;
};

}  // namespace velmora
