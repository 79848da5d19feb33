// "select_all_mcp": the saved MCP servers with their live state (connected,
// tool count, last error) in `sort` order, filtered and ranked by keyword
// words, paged. Their environment and headers are hidden (null).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ai/tools/tool_base.hpp"
#include "base/base_app.hpp"

namespace velmora {

class AiMcpServerService;
class ToolManager;

struct ToolMcpListArgs {
    std::uint64_t page_number = 0;
    std::uint64_t page_size = 5;
    std::optional<std::string> keyword;
};

class ToolMcpList : public ToolBase, public BaseApp {
public:
    static constexpr std::string_view kName = "select_all_mcp";
    static constexpr std::int16_t kId = 76;
    using Args = ToolMcpListArgs;

    ToolMcpList(std::shared_ptr<ToolManager> manager, std::shared_ptr<const AiMcpServerService> servers)
        : manager_(std::move(manager)), servers_(std::move(servers)) {}

    std::string_view name() const override { return "ToolMcpList"; }
    boost::asio::awaitable<void> start() override;

    std::int16_t tool_id() const override { return kId; }
    kiln_agent::DynamicTool as_kiln_tool(DonePushRef done) const override;

    std::string description() const;
    kiln_agent::Value parameters() const;
    boost::asio::awaitable<std::string> call(Args args, kiln_agent::ToolContext& ctx) const;

private:
    std::shared_ptr<ToolManager> manager_;
    std::shared_ptr<const AiMcpServerService> servers_;
};

}  // namespace velmora
