#include "base/dao/dao_job_discover.hpp"

#include "base/dao/dao_component.hpp"

namespace velmora {

template class BaseDao<entity::job_discover::Model>;
VELMORA_DAO_COMPONENT(JobDiscoverDao, 120);

}  // namespace velmora
