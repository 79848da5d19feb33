#include "ai/service/service_ai_chat_item.hpp"

#include "base/service/service_component.hpp"

namespace velmora {

VELMORA_SERVICE_COMPONENT(AiChatItemService, AiChatItemDao);

}  // namespace velmora
