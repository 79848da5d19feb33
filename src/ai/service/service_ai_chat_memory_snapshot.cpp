#include "ai/service/service_ai_chat_memory_snapshot.hpp"

#include "base/service/service_component.hpp"

namespace velmora {

VELMORA_SERVICE_COMPONENT(AiChatMemorySnapshotService, AiChatMemorySnapshotDao);

}  // namespace velmora
