// Entity service of table `job_indicator`:
// cloud-sync participant of type 10 and exposed to the assistant (notify code 10).
#pragma once

#include "base/dao/dao_job_indicator.hpp"
#include "base/service/service_base.hpp"
#include "base/service/service_base_sync.hpp"

namespace velmora {

class JobIndicatorService : public BaseService<JobIndicatorDao>,
                            public SyncParticipant<JobIndicatorService, 10> {
public:
    using BaseService::BaseService;
    std::string_view name() const override { return "JobIndicatorService"; }
};

}  // namespace velmora
