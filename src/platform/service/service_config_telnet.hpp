// Entity service of table `config_telnet`.
#pragma once

#include "base/dao/dao_config_telnet.hpp"
#include "base/service/service_base.hpp"

namespace velmora {

class ConfigTelnetService : public BaseService<ConfigTelnetDao> {
public:
    using BaseService::BaseService;
    std::string_view name() const override { return "ConfigTelnetService"; }
};

}  // namespace velmora
