#include "platform/service/service_config_key_pair.hpp"

#include "base/service/ai_crud_service.hpp"
#include "base/service/service_component.hpp"
#include "base/service/sync_participant.hpp"

namespace velmora {

template class SyncParticipant<ConfigKeyPairService, 7>;

VELMORA_SERVICE_COMPONENT(ConfigKeyPairService, ConfigKeyPairDao);
VELMORA_SYNC_PARTICIPANT(ConfigKeyPairService);
VELMORA_AI_CRUD_OVER(ConfigKeyPairService, 7);

}  // namespace velmora
