// Entity service of table `port_forward`:
// cloud-sync participant of type 8 and exposed to the assistant (notify code 8).
#pragma once

#include "base/dao/dao_port_forward.hpp"
#include "base/service/service_base.hpp"
#include "base/service/service_base_sync.hpp"

namespace velmora {

class PortForwardService : public BaseService<PortForwardDao>,
                           public SyncParticipant<PortForwardService, 8> {
public:
    using BaseService::BaseService;
    std::string_view name() const override { return "PortForwardService"; }
};

}  // namespace velmora
