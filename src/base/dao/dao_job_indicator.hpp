#pragma once

#include "base/dao/dao_base.hpp"
#include "core/entity/job_indicator.hpp"

namespace velmora {

extern template class BaseDao<entity::job_indicator::Model>;

class JobIndicatorDao : public BaseDao<entity::job_indicator::Model> {
public:
    using BaseDao::BaseDao;
};

}  // namespace velmora
