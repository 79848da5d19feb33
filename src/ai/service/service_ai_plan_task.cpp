/*
 * Validates and saves scheduled prompts, deletes them with their run rows, and stamps the time of
 * a task's last run. Saving and deleting broadcast a plan event only after the database work was
 * awaited, so a write that throws announces nothing; stamping a run sends no event. Deletion and
 * stamping are built as dao_unit steps and executed by dao_unit::run on the task DAO's connection.
 */
#include "ai/service/service_ai_plan_task.hpp"

#include <fmt/format.h>

#include "base/dao/cached_update.hpp"
#include "base/dao/dao_unit.hpp"
#include "base/service/ai_crud_service.hpp"
#include "base/system/app_registry.hpp"
#include "core/api/result_model.hpp"
#include "core/error.hpp"
#include "core/model/ws/resp_event.hpp"
#include "core/time_util.hpp"
#include "core/utf8_util.hpp"
#include "platform/web/ws/ws_manager.hpp"

namespace velmora {

void AiPlanTaskService::verify(const Model& task) {
    if (utf8_util::trim(task.name).empty()) throw to_error(ResultCode::NameEmpty);
    if (utf8_util::trim(task.prompt).empty()) throw Error("prompt must not be empty");
    if (utf8_util::trim(task.ai_provide_id).empty()) throw Error("please select an execution model");
    // Only the fields of the chosen kind are checked: kind 2 with interval_hours 24 passes
    // whatever time_minute holds.
    switch (task.schedule_kind) {
    case 1:
        if (task.cycle_day < 0 || task.cycle_day > 7) throw Error(fmt::format("invalid cycle weekday: {}", task.cycle_day));
        // Minutes within one day: 1439 is 23 * 60 + 59, and 1440 is refused.
        if (task.time_minute < 0 || task.time_minute > 1439) {
            throw Error(fmt::format("invalid execution time: {}", task.time_minute));
        }
        return;
    case 2:
        if (task.interval_hours < 1 || task.interval_hours > 720) {
            throw Error(fmt::format("invalid interval hours: {}", task.interval_hours));
        }
        return;
    case 3:
        if (task.once_at <= 0) throw Error("invalid one-time execution time");
        return;
    default:
        throw Error(fmt::format("unknown schedule kind: {}", task.schedule_kind));
    }
}

void AiPlanTaskService::emit_changed(std::string id) const {
    ws_->broadcast_all(RespEventId::ai_plan(std::move(id)).to_resp());
}

AiPlanTaskService::Task<AiPlanTaskService::Row> AiPlanTaskService::save_task(Model task) const {
    verify(task);
    // Set for both branches, so a time sent by the caller is overwritten.
    task.updated_at = time_util::now_millis();
    std::optional<Row> stored;
    if (task.id.empty()) {
        stored = co_await dao()->insert(std::move(task));
    } else {
        stored = co_await update_cached(*dao(), std::move(task));
    }
    // The id is read from the stored row: task was moved from above, and a new task came in with
    // an empty id.
    emit_changed(stored->read()->id);
    co_return *stored;
}

AiPlanTaskService::Task<void> AiPlanTaskService::delete_task(std::string id) const {
    std::vector<dao_unit::Step> steps;
    // Both steps take a copy of id, which is moved away only for the event at the end.
    steps.push_back(dao_unit::delete_where(*runs_, "task_id", &entity::ai_plan_run::Model::task_id, id));
    steps.push_back(dao_unit::delete_row(*dao(), id));
    co_await dao_unit::run(dao()->get_conn(), std::move(steps));
    emit_changed(std::move(id));
}

AiPlanTaskService::Task<dao_unit::Step> AiPlanTaskService::mark_run_step(std::string id, std::int64_t at) const {
    auto found = co_await dao()->find_by_id(id);
    if (!found) throw Error("plan task not found");
    auto row = *found;
    // The step joins the SQL with a closure that sets the same time on the row found above, so the
    // held row and the table agree. Both touch last_run_at alone.
    co_return dao_unit::Step{dao()->write_lock(),
                             [id, at](db::Connection& c) {
                                 auto st = c.cached(R"(UPDATE "ai_plan_task" SET "last_run_at" = ?1 WHERE "id" = ?2)");
                                 st->bind(1, at);
                                 st->bind(2, id);
                                 while (st->step()) {
                                 }
                                 // The lookup above may be outdated by the time the step runs;
                                 // zero changed rows means the task was deleted in between.
                                 if (c.changes() == 0) throw Error("plan task not found");
                             },
                             [row, at] { row.write()->last_run_at = at; }};
}

AiPlanTaskService::Task<void> AiPlanTaskService::mark_run(std::string id, std::int64_t at) const {
    std::vector<dao_unit::Step> steps;
    steps.push_back(co_await mark_run_step(std::move(id), at));
    co_await dao_unit::run(dao()->get_conn(), std::move(steps));
}

VELMORA_COMPONENT(AiPlanTaskService, 200, [](AppRegistry& app) {
    auto dao = app.require<AiPlanTaskDao>();
    auto runs = app.require<AiPlanRunDao>();
    return std::make_shared<AiPlanTaskService>(std::move(dao), std::move(runs), app.require<WsManager>());
});
VELMORA_AI_CRUD_OVER(AiPlanTaskService, 23);

}  // namespace velmora
