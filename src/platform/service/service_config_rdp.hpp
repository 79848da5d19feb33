// Entity service of table `config_rdp`.
#pragma once

#include "base/dao/dao_config_rdp.hpp"
#include "base/service/service_base.hpp"

namespace velmora {

class ConfigRdpService : public BaseService<ConfigRdpDao> {
public:
    using BaseService::BaseService;
    std::string_view name() const override { return "ConfigRdpService"; }
};

}  // namespace velmora
