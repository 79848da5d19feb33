#include "base/dao/dao_device.hpp"

#include "base/dao/dao_component.hpp"

namespace velmora {

template class BaseDao<entity::device::Model>;
VELMORA_DAO_COMPONENT(DeviceDao, 120);

}  // namespace velmora
