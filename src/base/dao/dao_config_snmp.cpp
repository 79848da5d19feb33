#include "base/dao/dao_config_snmp.hpp"

#include "base/dao/dao_component.hpp"

namespace velmora {

template class BaseDao<entity::config_snmp::Model>;
VELMORA_DAO_COMPONENT(ConfigSnmpDao, 120);

}  // namespace velmora
