#include "base/dao/dao_known_host.hpp"

#include "base/dao/dao_component.hpp"

namespace velmora {

template class BaseDao<entity::known_host::Model>;
VELMORA_DAO_COMPONENT(KnownHostDao, 120);

}  // namespace velmora
