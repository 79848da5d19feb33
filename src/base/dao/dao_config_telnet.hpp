#pragma once

#include "base/dao/dao_device_config.hpp"
#include "core/entity/config_telnet.hpp"

namespace velmora {

extern template class BaseDao<entity::config_telnet::Model>;

class ConfigTelnetDao : public DeviceConfigDao<entity::config_telnet::Model> {
public:
    using DeviceConfigDao::DeviceConfigDao;
    std::string_view name() const override { return "ConfigTelnetDao"; }
};

}  // namespace velmora
