#include "ai/tools/images/image/background_job.hpp"

#include <fmt/format.h>

#include "ai/dto/ai_run_context.hpp"
#include "ai/task/task_coordinator.hpp"
#include "ai/task/task_result.hpp"
#include "core/ai_tool_error.hpp"

namespace velmora::background_job {

boost::asio::awaitable<std::string> join_foreground(const TaskCoordinator& coordinator, const TaskRegistry& tasks,
                                                    TaskEntryRef entry, const AiRunContext& run,
                                                    CancellationToken call_token, std::uint64_t wait_secs,
                                                    std::string cancelled_text,
                                                    std::string (*detached)(const TaskEntry&)) {
    const auto outcome = co_await coordinator.join(entry, run.req_id, run.cancel, std::move(call_token), wait_secs);
    if (outcome == JoinOutcome::Detached) co_return detached(*entry);
    if (outcome == JoinOutcome::Cancelled) {
        entry->cancel.cancel();
        entry->finish(TaskEntryState::Cancelled, cancelled_text);
        co_return cancelled_text;
    }
    std::string text = entry->result().value_or("");
    tasks.remove(entry->chat_id, entry->task_id);
    if (entry->state() == TaskEntryState::Failed) throw AiToolError::execution(std::move(text));
    co_return text;
}

void finish(const AgentService& agents, const AiRunContext& run, std::optional<std::string> item_id, TaskEntry& entry,
            const std::string& cancelled_text, std::string_view failure_head, const std::optional<std::string>& error,
            std::string result) {
    if (entry.cancel.is_cancelled()) {
        entry.finish(TaskEntryState::Cancelled, cancelled_text);
    } else if (error) {
        entry.finish(TaskEntryState::Failed,
                     fmt::format("{}: {}\n{}", failure_head, *error, task_result::partial_text(entry, 20)));
    } else {
        entry.finish(TaskEntryState::Done, std::move(result));
    }
    task_result::push_result(agents, run, std::move(item_id), entry);
}

}  // namespace velmora::background_job
