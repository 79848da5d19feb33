// Entity service of table `config_rdp`:
// cloud-sync participant of type 14 and exposed to the assistant (notify code 1).
#pragma once

#include "base/dao/dao_config_rdp.hpp"
#include "base/service/service_base.hpp"
#include "base/service/service_base_sync.hpp"

namespace velmora {

class ConfigRdpService : public BaseService<ConfigRdpDao>,
                         public SyncParticipant<ConfigRdpService, 14> {
public:
    using BaseService::BaseService;
    std::string_view name() const override { return "ConfigRdpService"; }
};

}  // namespace velmora
