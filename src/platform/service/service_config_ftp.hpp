// Entity service of table `config_ftp`.
#pragma once

#include "base/dao/dao_config_ftp.hpp"
#include "base/service/service_base.hpp"

namespace velmora {

class ConfigFtpService : public BaseService<ConfigFtpDao> {
public:
    using BaseService::BaseService;
    std::string_view name() const override { return "ConfigFtpService"; }
};

}  // namespace velmora
