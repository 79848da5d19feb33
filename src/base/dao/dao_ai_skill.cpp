#include "base/dao/dao_ai_skill.hpp"

#include "base/dao/dao_component.hpp"

namespace velmora {

template class BaseDao<entity::ai_skill::Model>;
VELMORA_DAO_COMPONENT(AiSkillDao, 120);

}  // namespace velmora
