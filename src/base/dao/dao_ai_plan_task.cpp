#include "base/dao/dao_ai_plan_task.hpp"

#include "base/dao/dao_component.hpp"

namespace velmora {

template class BaseDao<entity::ai_plan_task::Model>;
VELMORA_DAO_COMPONENT(AiPlanTaskDao, 120);

}  // namespace velmora
