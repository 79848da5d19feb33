#include "ai/service/service_ai_plan_run.hpp"

#include "base/service/ai_crud_service.hpp"
#include "base/service/service_component.hpp"

namespace velmora {

VELMORA_SERVICE_COMPONENT(AiPlanRunService, AiPlanRunDao);
VELMORA_AI_CRUD_OVER(AiPlanRunService, 23);

}  // namespace velmora
