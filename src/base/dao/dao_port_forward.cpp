#include "base/dao/dao_port_forward.hpp"

#include "base/dao/dao_component.hpp"

namespace velmora {

template class BaseDao<entity::port_forward::Model>;
VELMORA_DAO_COMPONENT(PortForwardDao, 120);

}  // namespace velmora
