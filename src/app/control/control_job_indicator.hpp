// Controller of "/job_indicator": indicators saved and removed together with
// their collection job, the default indicators and the argument templates.
#pragma once

#include "app/control/control_base.hpp"
#include "collect/collector/collector_agent.hpp"
#include "collect/service/service_job_indicator.hpp"

namespace velmora {

class JobIndicatorController : public BaseControl<JobIndicatorService> {
public:
    JobIndicatorController(std::shared_ptr<JobIndicatorService> service, std::shared_ptr<AgentCollector> agent)
        : BaseControl(std::move(service)), agent_(std::move(agent)) {}
    std::string_view name() const override { return "JobIndicatorController"; }

    Task<ResultModel<JobIndicatorService::Link>> save_with_job(JobIndicatorService::ReqJobIndicator req) const;
    Task<ResultModel<>> delete_with_job(std::string job_id) const;
    Task<ResultModel<std::vector<Model>>> select_default() const;
    Task<ResultModel<std::vector<IndicatorArgTemplate>>> select_arg_template() const;

private:
    std::shared_ptr<AgentCollector> agent_;
};

}  // namespace velmora
