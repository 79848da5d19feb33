// Entity service of table `config_ftp`.
#pragma once

#include "base/dao/dao_config_ftp.hpp"
#include "base/service/service_base_sync.hpp"
#include "platform/service/unique_row_service.hpp"

namespace velmora {

class ConfigFtpService : public DeviceProfileService<ConfigFtpDao>,
                         public SyncParticipant<ConfigFtpService, 37> {
public:
    using DeviceProfileService::DeviceProfileService;
    std::string_view name() const override { return "ConfigFtpService"; }
};

}  // namespace velmora
