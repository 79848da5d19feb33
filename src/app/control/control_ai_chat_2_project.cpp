#include "app/control/control_ai_chat_2_project.hpp"

namespace velmora {

VELMORA_CRUD_CONTROLLER(AiChat2ProjectController, AiChat2ProjectService, "/ai_chat_2_project", kSelectAll);

}  // namespace velmora
