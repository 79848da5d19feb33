// Controller of "/job_indicator_alert": the recent and per-pair lists of
// alert episodes, the batch delete that also resets the evaluator, and the
// generic routes.
#pragma once

#include "app/control/control_base.hpp"
#include "collect/alert/alert_evaluator.hpp"
#include "platform/service/service_job_indicator_alert.hpp"

namespace velmora {

class JobIndicatorAlertController : public BaseControl<JobIndicatorAlertService> {
public:
    JobIndicatorAlertController(std::shared_ptr<AlertEvaluator> evaluator, std::shared_ptr<JobIndicatorAlertService> service)
        : BaseControl(std::move(service)), evaluator_(std::move(evaluator)) {}
    std::string_view name() const override { return "JobIndicatorAlertController"; }

    Task<ResultModel<std::vector<Model>>> select_recent(std::uint64_t limit) const;
    Task<ResultModel<std::vector<Model>>> select_list(std::string job_device_id, std::string job_indicator_id) const;
    Task<ResultModel<std::uint64_t>> delete_batch(std::vector<std::string> ids) const;

private:
    std::shared_ptr<AlertEvaluator> evaluator_;
};

}  // namespace velmora
