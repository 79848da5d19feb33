#include "platform/service/service_snippet.hpp"

#include "base/service/ai_crud_service.hpp"
#include "base/service/service_component.hpp"
#include "base/service/sync_participant.hpp"

namespace velmora {

template class SyncParticipant<SnippetService, 16>;

VELMORA_SERVICE_COMPONENT(SnippetService, SnippetDao);
VELMORA_SYNC_PARTICIPANT(SnippetService);
VELMORA_AI_CRUD_OVER(SnippetService, 16);

}  // namespace velmora
