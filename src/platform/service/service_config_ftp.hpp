// Entity service of table `config_ftp`:
// cloud-sync participant of type 37 and exposed to the assistant (notify code 1).
#pragma once

#include "base/dao/dao_config_ftp.hpp"
#include "base/service/service_base.hpp"
#include "base/service/service_base_sync.hpp"

namespace velmora {

class ConfigFtpService : public BaseService<ConfigFtpDao>,
                         public SyncParticipant<ConfigFtpService, 37> {
public:
    using BaseService::BaseService;
    std::string_view name() const override { return "ConfigFtpService"; }
};

}  // namespace velmora
