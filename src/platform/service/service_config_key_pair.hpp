// Entity service of table `config_key_pair`.
#pragma once

#include "base/dao/dao_config_key_pair.hpp"
#include "base/service/service_base.hpp"

namespace velmora {

class ConfigKeyPairService : public BaseService<ConfigKeyPairDao> {
public:
    using BaseService::BaseService;
    std::string_view name() const override { return "ConfigKeyPairService"; }
};

}  // namespace velmora
