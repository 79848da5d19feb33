#include "app/control/control_ai_chat.hpp"

namespace velmora {

VELMORA_CRUD_CONTROLLER(AiChatController, AiChatService, "/ai_chat", kAllCrudRoutes);

}  // namespace velmora
