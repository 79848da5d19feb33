#pragma once

#include "base/dao/dao_base.hpp"
#include "core/entity/group.hpp"

namespace velmora {

extern template class BaseDao<entity::group::Model>;

class GroupDao : public BaseDao<entity::group::Model> {
public:
    using BaseDao::BaseDao;

};

}  // namespace velmora
