#include "ai/service/service_ai_chat_memory.hpp"

#include "base/service/service_component.hpp"

namespace velmora {

VELMORA_SERVICE_COMPONENT(AiChatMemoryService, AiChatMemoryDao);

}  // namespace velmora
