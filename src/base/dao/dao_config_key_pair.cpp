#include "base/dao/dao_config_key_pair.hpp"

#include "base/dao/dao_component.hpp"

namespace velmora {

template class BaseDao<entity::config_key_pair::Model>;
VELMORA_DAO_COMPONENT(ConfigKeyPairDao, 120);

}  // namespace velmora
