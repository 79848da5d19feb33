// Entity service of table `config_rdp`.
#pragma once

#include "base/dao/dao_config_rdp.hpp"
#include "base/service/service_base_sync.hpp"
#include "platform/service/unique_row_service.hpp"

namespace velmora {

class ConfigRdpService : public DeviceProfileService<ConfigRdpDao>,
                         public SyncParticipant<ConfigRdpService, 14> {
public:
    using DeviceProfileService::DeviceProfileService;
    std::string_view name() const override { return "ConfigRdpService"; }
};

}  // namespace velmora
