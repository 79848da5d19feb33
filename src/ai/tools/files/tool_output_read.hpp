// "output_read": reads back, a window of lines at a time, the full text of a
// tool output that the gating clamped and wrote to the chat's overflow files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ai/tools/tool_base.hpp"
#include "base/base_app.hpp"

namespace velmora {

class ToolManager;

struct ToolOutputReadArgs {
    std::string id;
    std::optional<std::uint64_t> offset;
    std::optional<std::uint64_t> limit;
};

class ToolOutputRead : public ToolBase, public BaseApp {
public:
    static constexpr std::string_view kName = "output_read";
    static constexpr std::int16_t kId = 71;
    static constexpr std::uint64_t kWindow = 1000;
    using Args = ToolOutputReadArgs;

    explicit ToolOutputRead(std::shared_ptr<ToolManager> manager) : manager_(std::move(manager)) {}

    std::string_view name() const override { return "ToolOutputRead"; }
    boost::asio::awaitable<void> start() override;

    std::int16_t tool_id() const override { return kId; }
    kiln_agent::DynamicTool as_kiln_tool(DonePushRef done) const override;

    std::string description() const;
    kiln_agent::Value parameters() const;
    boost::asio::awaitable<std::string> call(Args args, kiln_agent::ToolContext& ctx) const;

    // The trimmed id of ASCII letters and digits; throws AiToolError.
    static std::string resolve_id(std::string_view id);
    // The whole text without offset and limit, else a window with a footer
    // when lines follow; throws AiToolError.
    static std::string window(std::string_view text, std::optional<std::uint64_t> offset,
                              std::optional<std::uint64_t> limit);

private:
    std::shared_ptr<ToolManager> manager_;
};

}  // namespace velmora
