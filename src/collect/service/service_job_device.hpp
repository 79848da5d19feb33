// Entity service of table `job_device`:
// cloud-sync participant of type 9 and exposed to the assistant (notify code 9).
#pragma once

#include "base/dao/dao_job_device.hpp"
#include "base/service/service_base.hpp"
#include "base/service/service_base_sync.hpp"

namespace velmora {

class JobDeviceService : public BaseService<JobDeviceDao>,
                         public SyncParticipant<JobDeviceService, 9> {
public:
    using BaseService::BaseService;
    std::string_view name() const override { return "JobDeviceService"; }
};

}  // namespace velmora
