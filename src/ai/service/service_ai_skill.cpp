#include "ai/service/service_ai_skill.hpp"

#include "base/service/ai_crud_service.hpp"
#include "base/service/service_component.hpp"
#include "base/service/sync_participant.hpp"

namespace velmora {

template class SyncParticipant<AiSkillService, 12>;

VELMORA_SERVICE_COMPONENT(AiSkillService, AiSkillDao);
VELMORA_SYNC_PARTICIPANT(AiSkillService);
VELMORA_AI_CRUD_OVER(AiSkillService, 12);

}  // namespace velmora
