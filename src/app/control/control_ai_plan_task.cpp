#include "app/control/control_ai_plan_task.hpp"

namespace velmora {

VELMORA_CRUD_CONTROLLER(AiPlanTaskController, AiPlanTaskService, "/ai_plan_task", kAllCrudRoutes);

}  // namespace velmora
