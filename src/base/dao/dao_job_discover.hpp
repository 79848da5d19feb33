#pragma once

#include "base/dao/dao_base.hpp"
#include "core/entity/job_discover.hpp"

namespace velmora {

extern template class BaseDao<entity::job_discover::Model>;

class JobDiscoverDao : public BaseDao<entity::job_discover::Model> {
public:
    using BaseDao::BaseDao;
};

}  // namespace velmora
