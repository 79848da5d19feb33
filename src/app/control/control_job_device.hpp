// Controller of "/job_device".
#pragma once

#include "app/control/control_base.hpp"
#include "collect/service/service_job_device.hpp"

namespace velmora {

class JobDeviceController : public BaseControl<JobDeviceService> {
public:
    using BaseControl::BaseControl;
    std::string_view name() const override { return "JobDeviceController"; }
};

}  // namespace velmora
