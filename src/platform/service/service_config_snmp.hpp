// Entity service of table `config_snmp`.
#pragma once

#include "base/dao/dao_config_snmp.hpp"
#include "base/service/service_base_sync.hpp"
#include "platform/service/unique_row_service.hpp"

namespace velmora {

class ConfigSnmpService : public DeviceProfileService<ConfigSnmpDao>,
                          public SyncParticipant<ConfigSnmpService, 15> {
public:
    using DeviceProfileService::DeviceProfileService;
    std::string_view name() const override { return "ConfigSnmpService"; }
};

}  // namespace velmora
