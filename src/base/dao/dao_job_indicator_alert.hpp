#pragma once

#include "base/dao/dao_base.hpp"
#include "core/entity/job_indicator_alert.hpp"

namespace velmora {

extern template class BaseDao<entity::job_indicator_alert::Model>;

class JobIndicatorAlertDao : public BaseDao<entity::job_indicator_alert::Model> {
public:
    using BaseDao::BaseDao;
};

}  // namespace velmora
