#pragma once

#include "base/dao/dao_base.hpp"
#include "core/entity/config_key_pair.hpp"

namespace velmora {

extern template class BaseDao<entity::config_key_pair::Model>;

class ConfigKeyPairDao : public BaseDao<entity::config_key_pair::Model> {
public:
    using BaseDao::BaseDao;

};

}  // namespace velmora
