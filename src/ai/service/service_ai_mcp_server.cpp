#include "ai/service/service_ai_mcp_server.hpp"

#include "base/service/ai_crud_service.hpp"
#include "base/service/service_component.hpp"
#include "base/service/sync_participant.hpp"

namespace velmora {

template class SyncParticipant<AiMcpServerService, 13>;

VELMORA_SERVICE_COMPONENT(AiMcpServerService, AiMcpServerDao);
VELMORA_SYNC_PARTICIPANT(AiMcpServerService);
VELMORA_AI_CRUD_OVER(AiMcpServerService, 13);

}  // namespace velmora
