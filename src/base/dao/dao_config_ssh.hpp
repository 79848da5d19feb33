#pragma once

#include "base/dao/dao_device_config.hpp"
#include "core/entity/config_ssh.hpp"

namespace velmora {

extern template class BaseDao<entity::config_ssh::Model>;

class ConfigSshDao : public DeviceConfigDao<entity::config_ssh::Model> {
public:
    using DeviceConfigDao::DeviceConfigDao;

};

}  // namespace velmora
