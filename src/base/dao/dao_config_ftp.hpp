#pragma once

#include "base/dao/dao_device_config.hpp"
#include "core/entity/config_ftp.hpp"

namespace velmora {

extern template class BaseDao<entity::config_ftp::Model>;

class ConfigFtpDao : public DeviceConfigDao<entity::config_ftp::Model> {
public:
    using DeviceConfigDao::DeviceConfigDao;
    std::string_view name() const override { return "ConfigFtpDao"; }
};

}  // namespace velmora
