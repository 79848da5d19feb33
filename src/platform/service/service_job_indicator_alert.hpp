// Entity service of table `job_indicator_alert`:
// exposed to the assistant (notify code 35).
#pragma once

#include "base/dao/dao_job_indicator_alert.hpp"
#include "base/service/service_base.hpp"

namespace velmora {

class JobIndicatorAlertService : public BaseService<JobIndicatorAlertDao> {
public:
    using BaseService::BaseService;
    std::string_view name() const override { return "JobIndicatorAlertService"; }
};

}  // namespace velmora
