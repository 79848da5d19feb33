// Entity service of table `config_ssh`:
// cloud-sync participant of type 4 and exposed to the assistant (notify code 1).
#pragma once

#include "base/dao/dao_config_ssh.hpp"
#include "base/service/service_base.hpp"
#include "base/service/service_base_sync.hpp"

namespace velmora {

class ConfigSshService : public BaseService<ConfigSshDao>,
                         public SyncParticipant<ConfigSshService, 4> {
public:
    using BaseService::BaseService;
    std::string_view name() const override { return "ConfigSshService"; }
};

}  // namespace velmora
