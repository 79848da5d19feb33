#include "ai/tools/records/tool_skill_update.hpp"

#include "ai/tools/records/tool_skill_create.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/dto/ai_run_context.hpp"
#include "ai/service/service_ai_skill.hpp"
#include "ai/tools/support/gated_call.hpp"
#include "ai/tools/tool_manager.hpp"
#include "ai/tools/tool_out_wrap.hpp"
#include "base/system/app_registry.hpp"
#include "core/json/codec_impl.hpp"
#include "core/json/record.hpp"

namespace velmora {
VELMORA_JSON(ToolSkillUpdateArgs, (id, name, content, description, internal_call_id))
VELMORA_JSON_OPTIONS(ToolSkillUpdateArgs, o) {
    o.rename("internal_call_id", "__internal_call_id").defaults({"description"});
}
}  // namespace velmora
VELMORA_JSON_IMPL(velmora::ToolSkillUpdateArgs);

namespace velmora {

using boost::asio::awaitable;
using njson = nlohmann::json;

std::string ToolSkillUpdate::description() const {
    return "修改一条已保存的技能。先用 select_all_skill 查到目标技能的 id，再传 id 与新的 name / content / description "
           "覆盖。两种情形使用：用户要求修改技能；或执行中证实技能正文有错（命令报错、路径不存在、步骤跑不通），"
           "此时先按实际可行的做法完成任务，再把修正写回技能并向用户说明，不要只绕过错误——否则下次会话还会按错的正文重走弯路。"
           "执行前会请求用户确认。";
}

kiln_agent::Value ToolSkillUpdate::parameters() const { return ToolSkillCreate::schema(true); }

awaitable<std::string> ToolSkillUpdate::call(Args args, kiln_agent::ToolContext& ctx) const {
    co_await gated_call::approve(*gate_, kName, args, ctx);
    std::optional<entity::ai_skill::Model> row;
    std::optional<std::string> failure;
    try {
        auto stored = co_await skills_->find_by_id(args.id);
        if (stored) row = *stored->read();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) throw AiToolError::execution(std::move(*failure));
    if (!row) throw AiToolError::execution(fmt::format("skill not found: {}", args.id));
    row->name = args.name;
    row->content = args.content;
    row->description = args.description;
    try {
        co_await skills_->update_skill(std::move(*row));
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) throw AiToolError::execution(std::move(*failure));
    co_return gated_call::publish_text(ctx, fmt::format("已更新技能：{}", args.name));
}

kiln_agent::DynamicTool ToolSkillUpdate::as_kiln_tool(DonePushRef done) const {
    return wrap_builtin(*this, *this, std::move(done));
}

awaitable<void> ToolSkillUpdate::start() {
    manager_->register_tool(std::make_shared<ToolSkillUpdate>(*this));
    co_return;
}

VELMORA_COMPONENT(ToolSkillUpdate, 200, [](AppRegistry& app) {
    return std::make_shared<ToolSkillUpdate>(app.require<ToolManager>(), app.require<AiSkillService>(),
                                             app.require<ToolConflictManager>());
});

}  // namespace velmora
