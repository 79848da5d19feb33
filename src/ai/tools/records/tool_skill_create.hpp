// "skill_create": after the user's approval, a skill saved as a new row with
// sort 100; a second call with the same arguments saves a second row.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ai/tools/tool_base.hpp"
#include "base/base_app.hpp"

namespace velmora {

class AiSkillService;
class ToolConflictManager;
class ToolManager;

struct ToolSkillCreateArgs {
    std::string name;
    std::string content;
    std::string description;
    std::optional<std::string> internal_call_id;  // "__internal_call_id", added by the run
};

class ToolSkillCreate : public ToolBase, public BaseApp {
public:
    static constexpr std::string_view kName = "skill_create";
    static constexpr std::int16_t kId = 43;
    static constexpr std::int16_t kSort = 100;
    using Args = ToolSkillCreateArgs;

    ToolSkillCreate(std::shared_ptr<ToolManager> manager, std::shared_ptr<const AiSkillService> skills,
                    std::shared_ptr<const ToolConflictManager> gate)
        : manager_(std::move(manager)), skills_(std::move(skills)), gate_(std::move(gate)) {}

    std::string_view name() const override { return "ToolSkillCreate"; }
    boost::asio::awaitable<void> start() override;

    std::int16_t tool_id() const override { return kId; }
    kiln_agent::DynamicTool as_kiln_tool(DonePushRef done) const override;

    std::string description() const;
    kiln_agent::Value parameters() const;
    // The schema of both skill tools; the update also names the skill by id.
    static kiln_agent::Value schema(bool with_id);
    boost::asio::awaitable<std::string> call(Args args, kiln_agent::ToolContext& ctx) const;

private:
    std::shared_ptr<ToolManager> manager_;
    std::shared_ptr<const AiSkillService> skills_;
    std::shared_ptr<const ToolConflictManager> gate_;
};

}  // namespace velmora
