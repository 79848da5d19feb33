#include "app/control/control_ai_chat_item.hpp"

namespace velmora {

VELMORA_CRUD_CONTROLLER(AiChatItemController, AiChatItemService, "/ai_chat_item", kAllCrudRoutes);

}  // namespace velmora
