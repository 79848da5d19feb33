#pragma once

#include "base/dao/dao_device_config.hpp"
#include "core/entity/config_snmp.hpp"

namespace velmora {

extern template class BaseDao<entity::config_snmp::Model>;

class ConfigSnmpDao : public DeviceConfigDao<entity::config_snmp::Model> {
public:
    using DeviceConfigDao::DeviceConfigDao;
    std::string_view name() const override { return "ConfigSnmpDao"; }
};

}  // namespace velmora
