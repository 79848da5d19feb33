#include "base/dao/dao_job_discover_item.hpp"

#include "base/dao/dao_component.hpp"

namespace velmora {

template class BaseDao<entity::job_discover_item::Model>;
VELMORA_DAO_COMPONENT(JobDiscoverItemDao, 120);

}  // namespace velmora
