/*
 * Reads plan runs through the run DAO, turns them into response records that carry the task's
 * name, and deletes a run along with the chat it refers to. The two select methods return plain
 * models, which a caller can hand to fill_names for display. Deletion looks the run up first,
 * because the chat to delete is known only from its row.
 */
#include "ai/service/service_ai_plan_run.hpp"

#include "ai/service/service_ai_chat.hpp"
#include "base/service/ai_crud_service.hpp"
#include "base/system/app_registry.hpp"

namespace velmora {

AiPlanRunService::Task<std::vector<AiPlanRunService::Model>> AiPlanRunService::select_recent(std::int64_t limit) const {
    co_return co_await dao()->select_recent(limit);
}

AiPlanRunService::Task<std::vector<AiPlanRunService::Model>> AiPlanRunService::select_by_task_id(
    std::string task_id) const {
    co_return co_await dao()->select_by_task_id(std::move(task_id));
}

AiPlanRunService::Task<std::vector<RespPlanRun>> AiPlanRunService::fill_names(std::vector<Model> runs) const {
    std::vector<RespPlanRun> out;
    out.reserve(runs.size());
    for (auto& run : runs) {
        // One task lookup per run, done before task_id is moved out below. A run whose task is
        // gone stays in the list with an empty name.
        auto task = co_await tasks_->find_by_id(run.task_id);
        out.push_back(RespPlanRun{std::move(run.id), std::move(run.task_id), std::move(run.chat_id), run.status,
                                  run.started_at, run.ended_at, std::move(run.summary), std::move(run.error),
                                  task ? task->read()->name : std::string()});
    }
    co_return out;
}

AiPlanRunService::Task<void> AiPlanRunService::delete_run(std::string id) const {
    auto run = co_await dao()->find_by_id(id);
    if (!run) co_return;
    // Copied before the row is deleted; an empty chat id means only the run goes.
    auto chat_id = run->read()->chat_id;
    co_await dao()->delete_by_id(id);
    if (!chat_id.empty()) co_await chats_->delete_by_id(std::move(chat_id));
}

VELMORA_COMPONENT(AiPlanRunService, 200, [](AppRegistry& app) {
    auto dao = app.require<AiPlanRunDao>();
    auto tasks = app.require<AiPlanTaskDao>();
    return std::make_shared<AiPlanRunService>(std::move(dao), std::move(tasks), app.require<AiChatService>());
});
VELMORA_AI_CRUD_OVER(AiPlanRunService, 23);

}  // namespace velmora
