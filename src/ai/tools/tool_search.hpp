// "tool_search": finds held-back tools (deferred built-ins and MCP tools) by
// keyword, activates the best matches for the chat and names them; the
// activation hook offers them from the next model call on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/tools/tool_base.hpp"
#include "base/base_app.hpp"

namespace velmora {

class ChatSessionCacheManager;
class ToolActivationStore;
class ToolManager;
struct DeferredTool;

struct ToolToolSearchArgs {
    std::string query;
    std::optional<std::uint64_t> limit;
};

class ToolToolSearch : public ToolBase, public BaseApp {
public:
    static constexpr std::string_view kName = "tool_search";
    static constexpr std::int16_t kId = 64;
    using Args = ToolToolSearchArgs;

    ToolToolSearch(std::shared_ptr<ToolManager> manager, std::shared_ptr<const ToolActivationStore> activation,
                   std::shared_ptr<const ChatSessionCacheManager> sessions)
        : manager_(std::move(manager)), activation_(std::move(activation)), sessions_(std::move(sessions)) {}

    std::string_view name() const override { return "ToolToolSearch"; }
    boost::asio::awaitable<void> start() override;

    std::int16_t tool_id() const override { return kId; }
    void on_stop(const std::string& req_id) const override;
    kiln_agent::DynamicTool as_kiln_tool(DonePushRef done) const override;

    std::string description() const;
    kiln_agent::Value parameters() const;
    boost::asio::awaitable<std::string> call(Args args, kiln_agent::ToolContext& ctx) const;

    // The query's pieces between white space, ",", "，" and "/".
    static std::vector<std::string> terms(std::string_view normalised);
    static std::uint64_t score(const DeferredTool& tool, std::string_view normalised,
                               const std::vector<std::string>& terms);

private:
    std::shared_ptr<ToolManager> manager_;
    std::shared_ptr<const ToolActivationStore> activation_;
    std::shared_ptr<const ChatSessionCacheManager> sessions_;
};

}  // namespace velmora
