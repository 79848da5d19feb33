#include "base/dao/dao_cloud_sync_state.hpp"

#include "base/dao/dao_component.hpp"

namespace velmora {

template class BaseDao<entity::cloud_sync_state::Model>;
VELMORA_DAO_COMPONENT(CloudSyncStateDao, 120);

}  // namespace velmora
