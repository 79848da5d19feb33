// Entity service of table `config_telnet`.
#pragma once

#include "base/dao/dao_config_telnet.hpp"
#include "base/service/service_base_sync.hpp"
#include "platform/service/unique_row_service.hpp"

namespace velmora {

class ConfigTelnetService : public DeviceProfileService<ConfigTelnetDao>,
                            public SyncParticipant<ConfigTelnetService, 5> {
public:
    using DeviceProfileService::DeviceProfileService;
    std::string_view name() const override { return "ConfigTelnetService"; }
};

}  // namespace velmora
