// "select_all_skill": the saved skills, paged, filtered and ranked by keyword
// words. Listings never carry a skill's content; only a keyword naming one
// skill by its exact id returns that skill's content, in windows of lines.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ai/tools/tool_base.hpp"
#include "base/base_app.hpp"

namespace velmora {

class AiSkillService;
class ToolManager;

struct ToolSkillListArgs {
    std::optional<std::string> keyword;
    std::uint64_t page_number = 0;
    std::uint64_t page_size = 5;
    std::optional<std::int64_t> offset;
    std::optional<std::uint64_t> limit;
};

class ToolSkillList : public ToolBase, public BaseApp {
public:
    static constexpr std::string_view kName = "select_all_skill";
    static constexpr std::int16_t kId = 29;
    static constexpr std::uint64_t kWholeTokens = 10000;
    static constexpr std::uint64_t kMaxLines = 1000;
    using Args = ToolSkillListArgs;

    ToolSkillList(std::shared_ptr<ToolManager> manager, std::shared_ptr<const AiSkillService> skills)
        : manager_(std::move(manager)), skills_(std::move(skills)) {}

    std::string_view name() const override { return "ToolSkillList"; }
    boost::asio::awaitable<void> start() override;

    std::int16_t tool_id() const override { return kId; }
    kiln_agent::DynamicTool as_kiln_tool(DonePushRef done) const override;

    std::string description() const;
    kiln_agent::Value parameters() const;
    boost::asio::awaitable<std::string> call(Args args, kiln_agent::ToolContext& ctx) const;

    // The window of `text` to show: whole when short and no window is asked
    // for, else lines from `offset` (1-based, negative from the end), at most
    // `limit` (1000 at most), with a note when lines follow. Throws
    // "offset past end of skill content, total lines={}".
    static std::string page_skill_content(std::string_view text, std::optional<std::int64_t> offset,
                                          std::optional<std::uint64_t> limit);

private:
    std::shared_ptr<ToolManager> manager_;
    std::shared_ptr<const AiSkillService> skills_;
};

}  // namespace velmora
