// Entity service of table `config_telnet`:
// cloud-sync participant of type 5 and exposed to the assistant (notify code 1).
#pragma once

#include "base/dao/dao_config_telnet.hpp"
#include "base/service/service_base.hpp"
#include "base/service/service_base_sync.hpp"

namespace velmora {

class ConfigTelnetService : public BaseService<ConfigTelnetDao>,
                            public SyncParticipant<ConfigTelnetService, 5> {
public:
    using BaseService::BaseService;
    std::string_view name() const override { return "ConfigTelnetService"; }
};

}  // namespace velmora
