// Controller of "/job_discover".
#pragma once

#include "app/control/control_base.hpp"
#include "ai/service/service_job_discover.hpp"

namespace velmora {

class JobDiscoverController : public BaseControl<JobDiscoverService> {
public:
    using BaseControl::BaseControl;
    std::string_view name() const override { return "JobDiscoverController"; }
};

}  // namespace velmora
