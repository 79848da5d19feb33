// "mcp_create": after the user's approval, a new MCP server row is saved, the
// pool starts the enabled servers and the running request's tool set takes
// the tools the pool then offers. Beside it what the three MCP change tools
// share: the launch line shown to the gate, and the refresh after a change.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ai/tools/tool_base.hpp"
#include "base/base_app.hpp"

namespace velmora {

class AiMcpServerService;
class AiRunContext;
class AppRegistry;
class ToolActivationStore;
class ToolConflictManager;
class ToolManager;

namespace mcp_change {

// The command followed by the items of `args` (a JSON array of texts), each
// quoted for a shell where needed: what the pool will start, for the command
// rules and the question. The command alone when `args` is no such array.
std::string launch_line(std::string_view command, const std::optional<std::string>& args);

// The components the change tools hold, in their order.
struct Parts {
    std::shared_ptr<ToolManager> manager;
    std::shared_ptr<const ToolActivationStore> activation;
    std::shared_ptr<const AiMcpServerService> servers;
    std::shared_ptr<const ToolConflictManager> gate;

    static Parts from(AppRegistry& app);
    // The gate's question over `shown` (the call id cleared), with `note` on
    // how a stdio server will run; returns once allowed.
    boost::asio::awaitable<void> approve(const AiRunContext& run, const std::string& call_id, std::string_view tool,
                                         nlohmann::json shown, std::string_view note) const;
    // After a saved change: the request's tool set follows the pool, its
    // catalogue of deferred tools is dropped; `text` is the call's item.
    boost::asio::awaitable<std::string> refreshed(const AiRunContext& run, kiln_agent::ToolContext& ctx,
                                                  std::string text) const;
};

}  // namespace mcp_change

struct ToolMcpCreateArgs {
    std::string name;
    std::int16_t transport = 0;
    std::int16_t sort = 100;
    bool enabled = true;
    std::optional<std::string> command;
    std::optional<std::string> args;
    std::optional<std::string> env;
    std::optional<std::string> url;
    std::optional<std::string> headers;
    std::optional<std::int32_t> timeout_secs;
    std::optional<std::string> internal_call_id;  // "__internal_call_id", added by the run
};

class ToolMcpCreate : public ToolBase, public BaseApp {
public:
    static constexpr std::string_view kName = "mcp_create";
    static constexpr std::int16_t kId = 77;
    using Args = ToolMcpCreateArgs;

    explicit ToolMcpCreate(mcp_change::Parts parts) : parts_(std::move(parts)) {}

    std::string_view name() const override { return "ToolMcpCreate"; }
    boost::asio::awaitable<void> start() override;

    std::int16_t tool_id() const override { return kId; }
    kiln_agent::DynamicTool as_kiln_tool(DonePushRef done) const override;

    std::string description() const;
    kiln_agent::Value parameters() const;
    boost::asio::awaitable<std::string> call(Args args, kiln_agent::ToolContext& ctx) const;

private:
    mcp_change::Parts parts_;
};

}  // namespace velmora
