#include "base/dao/dao_job_indicator.hpp"

#include "base/dao/dao_component.hpp"

namespace velmora {

template class BaseDao<entity::job_indicator::Model>;
VELMORA_DAO_COMPONENT(JobIndicatorDao, 120);

}  // namespace velmora
