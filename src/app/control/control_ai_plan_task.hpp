// Controller of "/ai_plan_task": the generic routes (no checks, no events),
// the checked save, a run at once and a run's cancel, deletion with the
// runs, and the run lists.
#pragma once

#include "ai/service/service_ai_plan_run.hpp"
#include "ai/service/service_ai_plan_task.hpp"
#include "ai/flow/flow_plan_task.hpp"
#include "app/control/control_base.hpp"

namespace velmora {

class AiPlanTaskController : public BaseControl<AiPlanTaskService> {
public:
    static constexpr std::int64_t kRecentRuns = 200;

    AiPlanTaskController(std::shared_ptr<AiPlanTaskService> tasks, std::shared_ptr<const FlowPlanTask> flow,
                         std::shared_ptr<AiPlanRunService> runs)
        : BaseControl(std::move(tasks)), flow_(std::move(flow)), runs_(std::move(runs)) {}
    std::string_view name() const override { return "AiPlanTaskController"; }

    Task<ResultModel<Row>> save(Model task) const;
    // Answers when the run has ended; the run goes on if the caller leaves.
    Task<ResultModel<entity::ai_plan_run::Model>> run_now(std::string id) const;
    Task<ResultModel<>> cancel_run(std::string run_id) const;
    Task<ResultModel<>> delete_run(std::string run_id) const;
    Task<ResultModel<>> delete_with_runs(std::string id) const;
    Task<ResultModel<std::vector<RespPlanRun>>> runs() const;
    Task<ResultModel<std::vector<RespPlanRun>>> runs_by_task(std::string task_id) const;

private:
    std::shared_ptr<const FlowPlanTask> flow_;
    std::shared_ptr<AiPlanRunService> runs_;
};

}  // namespace velmora
