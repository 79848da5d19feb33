#pragma once

#include "base/dao/dao_base.hpp"
#include "core/entity/config.hpp"

namespace velmora {

extern template class BaseDao<entity::config::Model>;

class ConfigDao : public BaseDao<entity::config::Model> {
public:
    using BaseDao::BaseDao;

};

}  // namespace velmora
