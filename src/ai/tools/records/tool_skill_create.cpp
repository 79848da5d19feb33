#include "ai/tools/records/tool_skill_create.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/tools/support/gated_call.hpp"
#include "ai/dto/ai_run_context.hpp"
#include "ai/service/service_ai_skill.hpp"
#include "ai/tools/tool_manager.hpp"
#include "ai/tools/tool_out_wrap.hpp"
#include "base/system/app_registry.hpp"
#include "core/json/codec_impl.hpp"
#include "core/json/record.hpp"

namespace velmora {
VELMORA_JSON(ToolSkillCreateArgs, (name, content, description, internal_call_id))
VELMORA_JSON_OPTIONS(ToolSkillCreateArgs, o) {
    o.rename("internal_call_id", "__internal_call_id").defaults({"description"});
}
}  // namespace velmora
VELMORA_JSON_IMPL(velmora::ToolSkillCreateArgs);

namespace velmora {

using boost::asio::awaitable;
using njson = nlohmann::json;

namespace {

constexpr const char* kNameText = "技能名，语言遵循 [输出语言]";
constexpr const char* kContentText =
    "技能正文，语言遵循 [输出语言]：只写可复跑的步骤、命令与必要的预期结果；不写背景叙事、根因分析过程和与执行无关的细节，"
    "设备的长期事实（路径、端口、角色）归设备档案不归技能";
constexpr const char* kDescriptionText = "一句话说明何时使用该技能，语言遵循 [输出语言]";

njson text_property(const char* description) { return {{"type", "string"}, {"description", description}}; }

}  // namespace

// ---- skill_create

std::string ToolSkillCreate::description() const {
    return "把一段可复用的操作流程保存为技能，供以后按 @[skill:id] 引用或用户点名时加载执行。name 技能名，content "
           "完整步骤与命令正文，description 一句话说明何时使用。仅在用户明确要求把当前做法固化成技能、或要新增技能时才用，"
           "不要擅自创建。执行前会请求用户确认。";
}

kiln_agent::Value ToolSkillCreate::schema(bool with_id) {
    njson properties = {{"name", text_property(kNameText)},
                        {"content", text_property(kContentText)},
                        {"description", text_property(kDescriptionText)}};
    njson required = {"name", "content"};
    if (with_id) {
        properties["id"] = text_property("要修改的技能 id（用 select_all_skill 查到）");
        required.insert(required.begin(), "id");
    }
    return kiln_agent::Value(njson{{"type", "object"}, {"properties", properties}, {"required", required}});
}

kiln_agent::Value ToolSkillCreate::parameters() const { return schema(false); }

awaitable<std::string> ToolSkillCreate::call(Args args, kiln_agent::ToolContext& ctx) const {
    co_await gated_call::approve(*gate_, kName, args, ctx);
    entity::ai_skill::Model row;
    row.sort = kSort;
    row.name = args.name;
    row.content = args.content;
    row.description = args.description;
    std::optional<std::string> failure;
    try {
        co_await skills_->create_skill(std::move(row));
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) throw AiToolError::execution(std::move(*failure));
    co_return gated_call::publish_text(ctx, fmt::format("已创建技能：{}", args.name));
}

kiln_agent::DynamicTool ToolSkillCreate::as_kiln_tool(DonePushRef done) const {
    return wrap_builtin(*this, *this, std::move(done));
}

awaitable<void> ToolSkillCreate::start() {
    manager_->register_tool(std::make_shared<ToolSkillCreate>(*this));
    co_return;
}

VELMORA_COMPONENT(ToolSkillCreate, 200, [](AppRegistry& app) {
    return std::make_shared<ToolSkillCreate>(app.require<ToolManager>(), app.require<AiSkillService>(),
                                             app.require<ToolConflictManager>());
});

}  // namespace velmora
