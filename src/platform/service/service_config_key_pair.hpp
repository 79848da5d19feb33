// Entity service of table `config_key_pair`:
// cloud-sync participant of type 7 and exposed to the assistant (notify code 7).
#pragma once

#include "base/dao/dao_config_key_pair.hpp"
#include "base/service/service_base.hpp"
#include "base/service/service_base_sync.hpp"

namespace velmora {

class ConfigKeyPairService : public BaseService<ConfigKeyPairDao>,
                             public SyncParticipant<ConfigKeyPairService, 7> {
public:
    using BaseService::BaseService;
    std::string_view name() const override { return "ConfigKeyPairService"; }
};

}  // namespace velmora
