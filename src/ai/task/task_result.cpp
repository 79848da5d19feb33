/*
 * Turns a task entry into what the chat and the model read: a done event handed to the agent
 * service, and two texts built from the entry's state at the moment of the call.
 */
#include "ai/task/task_result.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ai/dto/ai_run_context.hpp"
#include "ai/service/service_agent.hpp"
#include "core/model/ws/resp_event_agent.hpp"
#include "core/utf8_util.hpp"

namespace velmora::task_result {

// The event carries the run's ids but goes to the entry's chat; an entry that has no result yet
// sends an empty string.
void push_result(const AgentService& agents, const AiRunContext& run, std::optional<std::string> parent_item_id,
                 const TaskEntry& entry) {
    RespAgentToolCallDone done;
    done.status = entry.event_status();
    done.head.req_id = run.req_id;
    done.call_id = entry.call_id;
    done.tool_id = std::string(tool_name(entry.kind));
    done.result = entry.result().value_or("");
    done.run_id = run.run_id;
    agents.handler_agent_event(RespEventAgent(RespEventAgent::Kind::ToolCallDone, std::move(done)), entry.chat_id,
                               std::nullopt, std::move(parent_item_id));
}

std::string partial_text(const TaskEntry& entry, std::size_t n) {
    // The lines below are views into this copy, so it has to outlive them.
    const std::string progress = entry.progress();
    auto lines = split_task_lines(progress);
    // With 5 lines and n = 2 the first 3 go and the header says 2; with 1 line and n = 20 nothing
    // goes and it says 1.
    if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
    const std::string joined = fmt::format("{}", fmt::join(lines, "\n"));
    if (utf8_util::trim(joined).empty()) return "(no progress was produced)";
    return fmt::format("[last {} trace lines before termination]\n{}", lines.size(), joined);
}

std::string detached_text(const TaskEntry& entry) {
    return fmt::format(
        "{}继续跑, 本回合先消化已经到手的报告、推进其它事情, 不要在这里干等。\n{}\n手上的事做完还要等它时用 "
        "{}（任一结束即返回, 等待期间不耗轮次）; 用 {} 回检进度; 静默几分钟且进度行数不再增长才考虑 {}。",
        "[task] 子任务已转后台", entry.summary_text(), "task_wait", "task_log", "task_kill");
}

}  // namespace velmora::task_result
