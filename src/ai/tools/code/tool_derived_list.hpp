// "derived_list": which saved results of earlier readings exist for local
// files or web addresses (prompt, Markdown path, size, model, time), and for a
// file which of them predate its current content.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/tools/tool_base.hpp"
#include "base/base_app.hpp"

namespace velmora {

class DerivedStore;
class ToolManager;
struct Derived;

struct ToolDerivedListArgs {
    std::optional<std::string> source;
    std::vector<std::string> sources;
};

class ToolDerivedList : public ToolBase, public BaseApp {
public:
    static constexpr std::string_view kName = "derived_list";
    static constexpr std::int16_t kId = 57;
    static constexpr std::size_t kMaxSources = 50;
    using Args = ToolDerivedListArgs;

    ToolDerivedList(std::shared_ptr<const DerivedStore> store, std::shared_ptr<ToolManager> manager)
        : store_(std::move(store)), manager_(std::move(manager)) {}

    std::string_view name() const override { return "ToolDerivedList"; }
    boost::asio::awaitable<void> start() override;

    std::int16_t tool_id() const override { return kId; }
    kiln_agent::DynamicTool as_kiln_tool(DonePushRef done) const override;

    std::string description() const;
    kiln_agent::Value parameters() const;
    boost::asio::awaitable<std::string> call(Args args, kiln_agent::ToolContext& ctx) const;

    // `source`, then `sources`, trimmed, blanks and repeats dropped; throws AiToolError.
    static std::vector<std::string> collect_sources(const Args& args);
    static bool is_url(std::string_view source);
    static WrapItem wrap_source(const std::string& source, const std::vector<Derived>& results, std::size_t stale);

private:
    std::shared_ptr<const DerivedStore> store_;
    std::shared_ptr<ToolManager> manager_;
};

}  // namespace velmora
