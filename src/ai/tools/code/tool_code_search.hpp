// "code_search": up to 10 regular expressions over a local tree in one walk,
// one "## " section per expression with context lines around each hit; when
// nothing matches at all, a free lookup in the semantic indexes already built.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/code_index/walker.hpp"
#include "ai/tools/code/tool_code_semantic.hpp"
#include "ai/tools/tool_base.hpp"
#include "base/base_app.hpp"

namespace velmora {

class ToolManager;

struct ToolCodeSearchArgs {
    std::string root;
    std::optional<std::string> query;
    std::optional<std::vector<std::string>> queries;
    std::optional<std::string> glob;
    std::optional<std::uint64_t> max_matches;
};

class ToolCodeSearch : public ToolBase, public BaseApp {
public:
    static constexpr std::string_view kName = "code_search";
    static constexpr std::int16_t kId = 25;
    static constexpr std::size_t kMaxQueries = 10;
    static constexpr std::size_t kFallbackK = 8;
    using Args = ToolCodeSearchArgs;

    ToolCodeSearch(std::shared_ptr<ToolManager> manager, std::shared_ptr<const ToolCodeSemantic> semantic)
        : manager_(std::move(manager)), semantic_(std::move(semantic)) {}

    std::string_view name() const override { return "ToolCodeSearch"; }
    boost::asio::awaitable<void> start() override;

    std::int16_t tool_id() const override { return kId; }
    kiln_agent::DynamicTool as_kiln_tool(DonePushRef done) const override;

    std::string description() const;
    kiln_agent::Value parameters() const;
    boost::asio::awaitable<std::string> call(Args args, kiln_agent::ToolContext& ctx) const;

    // Throws AiToolError (execution).
    static std::vector<std::string> resolve_queries(const Args& args);
    static WrapItem wrap_query(const std::filesystem::path& root, const std::string& query,
                               const std::vector<code_index::walker::SearchHit>& hits);
    // Never fails: a failed lookup is logged and gives no text.
    boost::asio::awaitable<std::string> semantic_fallback(std::filesystem::path root,
                                                          std::vector<std::string> queries) const;

private:
    std::shared_ptr<ToolManager> manager_;
    std::shared_ptr<const ToolCodeSemantic> semantic_;
};

}  // namespace velmora
