// "code_semantic": the closest locations to a question in natural language,
// over the code index of the configured folders that cover the root (kept
// current first) or of the root itself, with the build's progress streamed to
// the call's card. Also the free lookup in indexes already built that the
// code search falls back to.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/code_index/index_builder.hpp"
#include "ai/code_index/semantic.hpp"
#include "ai/tools/tool_base.hpp"
#include "base/base_app.hpp"

namespace velmora {

class ToolManager;
class ToolCallChunkPush;

struct ToolCodeSemanticArgs {
    std::string root;
    std::string query;
    std::optional<std::uint64_t> top_k;
    std::optional<bool> rebuild;
    std::optional<std::string> internal_call_id;
};

class ToolCodeSemantic : public ToolBase, public BaseApp {
public:
    static constexpr std::string_view kName = "code_semantic";
    static constexpr std::int16_t kId = 51;
    static constexpr std::uint64_t kDefaultTopK = 20;
    static constexpr std::uint64_t kMaxTopK = 50;
    using Args = ToolCodeSemanticArgs;
    using Target = code_index::index_scope::ScopeHit;
    using Hit = std::pair<float, code_index::semantic::ChunkRow>;

    ToolCodeSemantic(std::shared_ptr<ToolManager> manager, std::shared_ptr<const CodeIndexBuilder> builder,
                     std::shared_ptr<const ToolCallChunkPush> push)
        : manager_(std::move(manager)), builder_(std::move(builder)), push_(std::move(push)) {}

    std::string_view name() const override { return "ToolCodeSemantic"; }
    boost::asio::awaitable<void> start() override;

    std::int16_t tool_id() const override { return kId; }
    kiln_agent::DynamicTool as_kiln_tool(DonePushRef done) const override;

    std::string description() const;
    kiln_agent::Value parameters() const;
    boost::asio::awaitable<std::string> call(Args args, kiln_agent::ToolContext& ctx) const;
    // Throws AiToolError (execution).
    boost::asio::awaitable<std::string> run(Args args, const AiRunContext* run) const;

    // The best k over every target, by score, earlier targets first among equals.
    // `for_run` names a failed blocking job as the tool does. Throws.
    boost::asio::awaitable<std::vector<Hit>> search_targets(std::vector<Target> targets, std::vector<float> query,
                                                            std::size_t k, std::uint32_t dim, bool for_run) const;
    // A lookup in the indexes that already cover `root`; none when there is nothing to show. Throws.
    boost::asio::awaitable<std::optional<std::string>> search_existing(std::filesystem::path root, std::string query,
                                                                       std::size_t k) const;
    static std::string render(const std::filesystem::path& root, const std::vector<Target>& targets,
                              const std::vector<Hit>& hits, std::uint64_t encoded, bool reused);

private:
    std::shared_ptr<ToolManager> manager_;
    std::shared_ptr<const CodeIndexBuilder> builder_;
    std::shared_ptr<const ToolCallChunkPush> push_;
};

}  // namespace velmora
