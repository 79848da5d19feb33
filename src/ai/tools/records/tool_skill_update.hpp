// "skill_update": after the user's approval, one saved skill overwritten by
// the arguments; its id and sort stay, an absent description is stored empty.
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

struct ToolSkillUpdateArgs {
    std::string id;
    std::string name;
    std::string content;
    std::string description;
    std::optional<std::string> internal_call_id;
};

class ToolSkillUpdate : public ToolBase, public BaseApp {
public:
    static constexpr std::string_view kName = "skill_update";
    static constexpr std::int16_t kId = 44;
    using Args = ToolSkillUpdateArgs;

    ToolSkillUpdate(std::shared_ptr<ToolManager> manager, std::shared_ptr<const AiSkillService> skills,
                    std::shared_ptr<const ToolConflictManager> gate)
        : manager_(std::move(manager)), skills_(std::move(skills)), gate_(std::move(gate)) {}

    std::string_view name() const override { return "ToolSkillUpdate"; }
    boost::asio::awaitable<void> start() override;

    std::int16_t tool_id() const override { return kId; }
    kiln_agent::DynamicTool as_kiln_tool(DonePushRef done) const override;

    std::string description() const;
    kiln_agent::Value parameters() const;
    boost::asio::awaitable<std::string> call(Args args, kiln_agent::ToolContext& ctx) const;

private:
    std::shared_ptr<ToolManager> manager_;
    std::shared_ptr<const AiSkillService> skills_;
    std::shared_ptr<const ToolConflictManager> gate_;
};

}  // namespace velmora
