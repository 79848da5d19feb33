// Entity service of table `config_ssh`.
#pragma once

#include "base/dao/dao_config_ssh.hpp"
#include "base/service/service_base.hpp"

namespace velmora {

class ConfigSshService : public BaseService<ConfigSshDao> {
public:
    using BaseService::BaseService;
    std::string_view name() const override { return "ConfigSshService"; }
};

}  // namespace velmora
