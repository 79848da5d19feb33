// Controller of "/job_device_2_indicator".
#pragma once

#include "app/control/control_base.hpp"
#include "collect/service/service_job_device_2_indicator.hpp"

namespace velmora {

class JobDevice2IndicatorController : public BaseControl<JobDevice2IndicatorService> {
public:
    using BaseControl::BaseControl;
    std::string_view name() const override { return "JobDevice2IndicatorController"; }
};

}  // namespace velmora
