#include "base/dao/dao_ai_plan_run.hpp"

#include "base/dao/dao_component.hpp"

namespace velmora {

template class BaseDao<entity::ai_plan_run::Model>;
VELMORA_DAO_COMPONENT(AiPlanRunDao, 120);

}  // namespace velmora
