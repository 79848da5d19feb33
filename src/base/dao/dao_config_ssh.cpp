#include "base/dao/dao_config_ssh.hpp"

#include "base/dao/dao_component.hpp"

namespace velmora {

template class BaseDao<entity::config_ssh::Model>;
VELMORA_DAO_COMPONENT(ConfigSshDao, 120);

}  // namespace velmora
