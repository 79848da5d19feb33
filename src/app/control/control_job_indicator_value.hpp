// Controller of "/job_indicator_value": collected samples, held in memory.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "app/control/control_component.hpp"
#include "collect/service/service_job_indicator_value.hpp"

namespace velmora {

class JobIndicatorValueController : public Controller {
public:
    explicit JobIndicatorValueController(std::shared_ptr<JobIndicatorValueService> values)
        : values_(std::move(values)) {}
    std::string_view name() const override { return "JobIndicatorValueController"; }

    ResultModel<std::optional<JobIndicatorValue>> select(const std::string& id) const {
        return ResultModel<std::optional<JobIndicatorValue>>::ok(values_->find_by_id(id));
    }
    ResultModel<std::vector<JobIndicatorValue>> select_by_device_indicator_range(const std::string& job_device_id,
                                                                                 const std::string& job_indicator_id,
                                                                                 std::int64_t duration_ms) const {
        return ResultModel<std::vector<JobIndicatorValue>>::ok(
            values_->list_by_range(job_device_id, job_indicator_id, duration_ms));
    }

private:
    std::shared_ptr<JobIndicatorValueService> values_;
};

}  // namespace velmora
