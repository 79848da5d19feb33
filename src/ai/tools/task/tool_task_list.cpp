#include "ai/tools/task/tool_task_list.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include "ai/session/chat_session_cache_manager.hpp"
#include "ai/tools/task/task_tool_base_impl.hpp"
#include "base/system/app_registry.hpp"
#include "core/json/codec_impl.hpp"
#include "core/json/record.hpp"

namespace velmora {
VELMORA_JSON(ToolTaskListArgs, (internal_call_id))
VELMORA_JSON_OPTIONS(ToolTaskListArgs, o) { o.rename("internal_call_id", "__internal_call_id"); }
}  // namespace velmora
VELMORA_JSON_IMPL(velmora::ToolTaskListArgs);

namespace velmora {

std::string ToolTaskList::description() const {
    return "列出本会话已转后台的任务（子代理调查、图片识别）：task_id、类型、状态(running/done/failed/cancelled)、"
           "已运行秒数、静默秒数、进度行数、任务描述首行。只返回汇总不返回正文，正文用 task_log 按需读。";
}

kiln_agent::Value ToolTaskList::parameters() const {
    return kiln_agent::Value(nlohmann::json{{"type", "object"}, {"properties", nlohmann::json::object()}});
}

boost::asio::awaitable<std::string> ToolTaskList::run(Args, const AiRunContext&, const std::string& chat_id) const {
    std::vector<std::string> lines;
    std::size_t running = 0;
    for (const auto& e : tasks_->list(chat_id)) {
        if (!e->background()) continue;
        if (!e->finished()) ++running;
        lines.push_back(e->summary_text());
    }
    if (lines.empty()) co_return "[task_list] no background tasks";
    co_return fmt::format("[task_list] 共 {} 个, 其中 {} 个还在跑\n{}", lines.size(), running, fmt::join(lines, "\n"));
}

VELMORA_COMPONENT(ToolTaskList, 200, [](AppRegistry& app) {
    return std::make_shared<ToolTaskList>(app.require<ToolManager>(), app.require<TaskRegistry>(),
                                          app.require<ChatSessionCacheManager>());
});

}  // namespace velmora
