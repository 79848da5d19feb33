#pragma once

#include "base/dao/dao_base.hpp"
#include "core/entity/known_host.hpp"

namespace velmora {

extern template class BaseDao<entity::known_host::Model>;

class KnownHostDao : public BaseDao<entity::known_host::Model> {
public:
    using BaseDao::BaseDao;

};

}  // namespace velmora
