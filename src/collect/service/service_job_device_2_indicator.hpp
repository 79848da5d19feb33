// Entity service of table `job_device_2_indicator`:
// cloud-sync participant of type 11 and exposed to the assistant (notify code 9).
#pragma once

#include "base/dao/dao_job_device_2_indicator.hpp"
#include "base/service/service_base.hpp"
#include "base/service/service_base_sync.hpp"

namespace velmora {

class JobDevice2IndicatorService : public BaseService<JobDevice2IndicatorDao>,
                                   public SyncParticipant<JobDevice2IndicatorService, 11> {
public:
    using BaseService::BaseService;
    std::string_view name() const override { return "JobDevice2IndicatorService"; }
};

}  // namespace velmora
