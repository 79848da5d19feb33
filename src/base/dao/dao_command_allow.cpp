#include "base/dao/dao_command_allow.hpp"

#include "base/dao/dao_component.hpp"

namespace velmora {

template class BaseDao<entity::command_allow::Model>;
VELMORA_DAO_COMPONENT(CommandAllowDao, 120);

}  // namespace velmora
