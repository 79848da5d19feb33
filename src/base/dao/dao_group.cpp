#include "base/dao/dao_group.hpp"

#include "base/dao/dao_component.hpp"

namespace velmora {

template class BaseDao<entity::group::Model>;
VELMORA_DAO_COMPONENT(GroupDao, 120);

}  // namespace velmora
