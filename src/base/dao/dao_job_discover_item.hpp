#pragma once

#include "base/dao/dao_base.hpp"
#include "core/entity/job_discover_item.hpp"

namespace velmora {

extern template class BaseDao<entity::job_discover_item::Model>;

class JobDiscoverItemDao : public BaseDao<entity::job_discover_item::Model> {
public:
    using BaseDao::BaseDao;
};

}  // namespace velmora
