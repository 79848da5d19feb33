#pragma once

#include "base/dao/dao_device_config.hpp"
#include "core/entity/config_rdp.hpp"

namespace velmora {

extern template class BaseDao<entity::config_rdp::Model>;

class ConfigRdpDao : public DeviceConfigDao<entity::config_rdp::Model> {
public:
    using DeviceConfigDao::DeviceConfigDao;
    std::string_view name() const override { return "ConfigRdpDao"; }
};

}  // namespace velmora
