#include "base/dao/dao_config.hpp"

#include "base/dao/dao_component.hpp"

namespace velmora {

template class BaseDao<entity::config::Model>;
VELMORA_DAO_COMPONENT(ConfigDao, 120);

}  // namespace velmora
