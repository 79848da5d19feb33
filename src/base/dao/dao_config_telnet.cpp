#include "base/dao/dao_config_telnet.hpp"

#include "base/dao/dao_component.hpp"

namespace velmora {

template class BaseDao<entity::config_telnet::Model>;
VELMORA_DAO_COMPONENT(ConfigTelnetDao, 120);

}  // namespace velmora
