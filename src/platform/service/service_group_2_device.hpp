// Entity service of table `group_2_device`:
// cloud-sync participant of type 3 and exposed to the assistant (notify code 1).
#pragma once

#include "base/dao/dao_group_2_device.hpp"
#include "base/service/service_base.hpp"
#include "base/service/service_base_sync.hpp"

namespace velmora {

class Group2DeviceService : public BaseService<Group2DeviceDao>,
                            public SyncParticipant<Group2DeviceService, 3> {
public:
    using BaseService::BaseService;
    std::string_view name() const override { return "Group2DeviceService"; }
};

}  // namespace velmora
