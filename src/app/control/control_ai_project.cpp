#include "app/control/control_ai_project.hpp"

namespace velmora {

VELMORA_CRUD_CONTROLLER(AiProjectController, AiProjectService, "/ai_project", kSelect | kSelectAll);

}  // namespace velmora
