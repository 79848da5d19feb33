// Controller of "/job_device_2_indicator": the links (one collection job
// each) and one immediate collection of a job.
#pragma once

#include "app/control/control_base.hpp"
#include "collect/job/job_target.hpp"
#include "collect/service/service_job_device_2_indicator.hpp"

namespace velmora {

class JobDevice2IndicatorController : public BaseControl<JobDevice2IndicatorService> {
public:
    JobDevice2IndicatorController(std::shared_ptr<JobDevice2IndicatorService> service,
                                  std::shared_ptr<JobTargetService> targets)
        : BaseControl(std::move(service)), targets_(std::move(targets)) {}
    std::string_view name() const override { return "JobDevice2IndicatorController"; }

    Task<ResultModel<std::vector<JobIndicatorValue>>> run_once(std::string job_id) const;

private:
    std::shared_ptr<JobTargetService> targets_;
};

}  // namespace velmora
