// Entity service of table `config_snmp`:
// cloud-sync participant of type 15 and exposed to the assistant (notify code 1).
#pragma once

#include "base/dao/dao_config_snmp.hpp"
#include "base/service/service_base.hpp"
#include "base/service/service_base_sync.hpp"

namespace velmora {

class ConfigSnmpService : public BaseService<ConfigSnmpDao>,
                          public SyncParticipant<ConfigSnmpService, 15> {
public:
    using BaseService::BaseService;
    std::string_view name() const override { return "ConfigSnmpService"; }
};

}  // namespace velmora
