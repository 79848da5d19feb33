#include "base/dao/dao_config_serial.hpp"

#include "base/dao/dao_component.hpp"

namespace velmora {

template class BaseDao<entity::config_serial::Model>;
VELMORA_DAO_COMPONENT(ConfigSerialDao, 120);

}  // namespace velmora
