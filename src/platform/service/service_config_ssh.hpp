// Entity service of table `config_ssh`.
#pragma once

#include "base/dao/dao_config_ssh.hpp"
#include "base/service/service_base_sync.hpp"
#include "platform/service/unique_row_service.hpp"

namespace velmora {

class ConfigSshService : public DeviceProfileService<ConfigSshDao>,
                         public SyncParticipant<ConfigSshService, 4> {
public:
    using DeviceProfileService::DeviceProfileService;
    std::string_view name() const override { return "ConfigSshService"; }
};

}  // namespace velmora
