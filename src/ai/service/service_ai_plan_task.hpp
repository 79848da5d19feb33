// Entity service of table `ai_plan_task`: the checks and the save of a
// scheduled prompt, its deletion with its runs, the runner's last-run stamp,
// and the plan event (104). Exposed to the assistant (notify code 23).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/dao/dao_ai_plan_run.hpp"
#include "base/dao/dao_ai_plan_task.hpp"
#include "base/dao/dao_unit.hpp"
#include "base/service/service_base.hpp"

namespace velmora {

class WsManager;

class AiPlanTaskService : public BaseService<AiPlanTaskDao> {
public:
    AiPlanTaskService(std::shared_ptr<AiPlanTaskDao> dao, std::shared_ptr<AiPlanRunDao> runs,
                      std::shared_ptr<WsManager> ws)
        : BaseService(std::move(dao)), runs_(std::move(runs)), ws_(std::move(ws)) {}
    std::string_view name() const override { return "AiPlanTaskService"; }

    // Name (40039), prompt, model, then the fields of the schedule kind; the
    // first failing check is thrown.
    static void verify(const Model& task);
    // Checked, stamped with the save time, inserted (empty id) or updated; event 104.
    Task<Row> save_task(Model task) const;
    // The task's runs and the task in one unit (their chats stay); event 104.
    Task<void> delete_task(std::string id) const;
    // Writes only `last_run_at`, so a save at the same moment is never undone.
    Task<void> mark_run(std::string id, std::int64_t at) const;
    // mark_run as a step of a unit; a task gone before or during it fails
    // with "plan task not found".
    Task<dao_unit::Step> mark_run_step(std::string id, std::int64_t at) const;
    void emit_changed(std::string id) const;

private:
    std::shared_ptr<AiPlanRunDao> runs_;
    std::shared_ptr<WsManager> ws_;
};

}  // namespace velmora
