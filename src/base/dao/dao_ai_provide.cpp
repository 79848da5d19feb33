#include "base/dao/dao_ai_provide.hpp"

#include "base/dao/dao_component.hpp"

namespace velmora {

template class BaseDao<entity::ai_provide::Model>;
VELMORA_DAO_COMPONENT(AiProvideDao, 120);

}  // namespace velmora
