#include "ai/tools/task/tool_task_kill.hpp"

#include <nlohmann/json.hpp>

#include "ai/session/chat_session_cache_manager.hpp"
#include "ai/tools/task/task_tool_base_impl.hpp"
#include "base/system/app_registry.hpp"
#include "core/json/codec_impl.hpp"
#include "core/json/record.hpp"

namespace velmora {
VELMORA_JSON(ToolTaskKillArgs, (task_id, internal_call_id))
VELMORA_JSON_OPTIONS(ToolTaskKillArgs, o) { o.rename("internal_call_id", "__internal_call_id"); }
}  // namespace velmora
VELMORA_JSON_IMPL(velmora::ToolTaskKillArgs);

namespace velmora {

std::string ToolTaskKill::description() const {
    return "取消一个后台子代理。已经拿到足够信息、或它明显在原地打转时用；取消后它已产出的进度仍可用 task_log 读到。";
}

kiln_agent::Value ToolTaskKill::parameters() const {
    return kiln_agent::Value(nlohmann::json{
        {"type", "object"},
        {"properties", {{"task_id", {{"type", "string"}, {"description", "要取消的后台任务 id"}}}}},
        {"required", {"task_id"}},
    });
}

boost::asio::awaitable<std::string> ToolTaskKill::run(Args args, const AiRunContext&, const std::string& chat_id) const {
    auto entry = task_tools::require_task(*tasks_, chat_id, args.task_id);
    if (entry->finished()) co_return "[task_kill] already finished, nothing to cancel\n" + entry->summary_text();
    // Only the token: the task's owner stops and records the end itself.
    entry->cancel.cancel();
    co_return "[task_kill] 已请求取消\n" + entry->summary_text();
}

VELMORA_COMPONENT(ToolTaskKill, 200, [](AppRegistry& app) {
    return std::make_shared<ToolTaskKill>(app.require<ToolManager>(), app.require<TaskRegistry>(),
                                          app.require<ChatSessionCacheManager>());
});

}  // namespace velmora
