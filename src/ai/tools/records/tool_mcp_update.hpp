// "mcp_update": after the user's approval, one saved MCP server overwritten
// from the arguments (id and sort kept; environment and headers kept when left
// out, since the listing never shows them); then the pool follows the rows
// and the running request's tool set follows the pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ai/tools/records/tool_mcp_create.hpp"

namespace velmora {

struct ToolMcpUpdateArgs {
    std::string id;
    std::string name;
    std::int16_t transport = 0;
    bool enabled = true;
    std::optional<std::string> command;
    std::optional<std::string> args;
    std::optional<std::string> env;
    std::optional<std::string> url;
    std::optional<std::string> headers;
    std::optional<std::int32_t> timeout_secs;
    std::optional<std::string> internal_call_id;
};

class ToolMcpUpdate : public ToolBase, public BaseApp {
public:
    static constexpr std::string_view kName = "mcp_update";
    static constexpr std::int16_t kId = 78;
    using Args = ToolMcpUpdateArgs;

    explicit ToolMcpUpdate(mcp_change::Parts parts) : parts_(std::move(parts)) {}

    std::string_view name() const override { return "ToolMcpUpdate"; }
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
