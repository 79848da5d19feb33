#include "ai/service/service_ai_chat.hpp"

#include "base/service/service_component.hpp"

namespace velmora {

VELMORA_SERVICE_COMPONENT(AiChatService, AiChatDao);

}  // namespace velmora
