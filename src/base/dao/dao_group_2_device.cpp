#include "base/dao/dao_group_2_device.hpp"

#include "base/dao/dao_component.hpp"

namespace velmora {

template class BaseDao<entity::group_2_device::Model>;
VELMORA_DAO_COMPONENT(Group2DeviceDao, 120);

}  // namespace velmora
