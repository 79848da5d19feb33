#include "base/dao/dao_config_rdp.hpp"

#include "base/dao/dao_component.hpp"

namespace velmora {

template class BaseDao<entity::config_rdp::Model>;
VELMORA_DAO_COMPONENT(ConfigRdpDao, 120);

}  // namespace velmora
