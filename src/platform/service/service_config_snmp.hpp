// Entity service of table `config_snmp`.
#pragma once

#include "base/dao/dao_config_snmp.hpp"
#include "base/service/service_base.hpp"

namespace velmora {

class ConfigSnmpService : public BaseService<ConfigSnmpDao> {
public:
    using BaseService::BaseService;
    std::string_view name() const override { return "ConfigSnmpService"; }
};

}  // namespace velmora
