#include "ai/service/service_ai_plan_task.hpp"

#include "base/service/ai_crud_service.hpp"
#include "base/service/service_component.hpp"

namespace velmora {

VELMORA_SERVICE_COMPONENT(AiPlanTaskService, AiPlanTaskDao);
VELMORA_AI_CRUD_OVER(AiPlanTaskService, 23);

}  // namespace velmora
