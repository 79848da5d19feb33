// Controller of "/job_indicator_alert".
#pragma once

#include "app/control/control_base.hpp"
#include "platform/service/service_job_indicator_alert.hpp"

namespace velmora {

class JobIndicatorAlertController : public BaseControl<JobIndicatorAlertService> {
public:
    using BaseControl::BaseControl;
    std::string_view name() const override { return "JobIndicatorAlertController"; }
};

}  // namespace velmora
