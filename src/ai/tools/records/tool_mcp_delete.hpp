// "mcp_delete": after the user's approval, one saved MCP server deleted (an
// unknown id deletes nothing and still answers), its server stopped and the
// running request's tool set brought in line with the pool.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ai/tools/records/tool_mcp_create.hpp"

namespace velmora {

struct ToolMcpDeleteArgs {
    std::string id;
    std::optional<std::string> internal_call_id;
};

class ToolMcpDelete : public ToolBase, public BaseApp {
public:
    static constexpr std::string_view kName = "mcp_delete";
    static constexpr std::int16_t kId = 79;
    using Args = ToolMcpDeleteArgs;

    explicit ToolMcpDelete(mcp_change::Parts parts) : parts_(std::move(parts)) {}

    std::string_view name() const override { return "ToolMcpDelete"; }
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
