#include "base/dao/dao_ai_project.hpp"

#include "base/dao/dao_component.hpp"

namespace velmora {

template class BaseDao<entity::ai_project::Model>;
VELMORA_DAO_COMPONENT(AiProjectDao, 120);

}  // namespace velmora
