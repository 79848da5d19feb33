// Controller of "/job_indicator".
#pragma once

#include "app/control/control_base.hpp"
#include "collect/service/service_job_indicator.hpp"

namespace velmora {

class JobIndicatorController : public BaseControl<JobIndicatorService> {
public:
    using BaseControl::BaseControl;
    std::string_view name() const override { return "JobIndicatorController"; }
};

}  // namespace velmora
