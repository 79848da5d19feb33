// Controller of "/ai_plan_task": the generic routes (no checks, no events),
// the checked save, deletion with the runs, and the run lists.
#pragma once

#include "ai/service/service_ai_plan_run.hpp"
#include "ai/service/service_ai_plan_task.hpp"
#include "app/control/control_base.hpp"

namespace velmora {

class AiPlanTaskController : public BaseControl<AiPlanTaskService> {
public:
    static constexpr std::int64_t kRecentRuns = 200;

    AiPlanTaskController(std::shared_ptr<AiPlanTaskService> tasks, std::shared_ptr<AiPlanRunService> runs)
        : BaseControl(std::move(tasks)), runs_(std::move(runs)) {}
    std::string_view name() const override { return "AiPlanTaskController"; }

    Task<ResultModel<Row>> save(Model task) const;
    Task<ResultModel<>> delete_run(std::string run_id) const;
    Task<ResultModel<>> delete_with_runs(std::string id) const;
    Task<ResultModel<std::vector<RespPlanRun>>> runs() const;
    Task<ResultModel<std::vector<RespPlanRun>>> runs_by_task(std::string task_id) const;

private:
    std::shared_ptr<AiPlanRunService> runs_;
};

}  // namespace velmora
