#include "platform/service/service_config_rdp.hpp"

#include "base/service/ai_crud_service.hpp"
#include "base/service/service_component.hpp"
#include "base/service/sync_participant.hpp"

namespace velmora {

template class SyncParticipant<ConfigRdpService, 14>;

VELMORA_SERVICE_COMPONENT(ConfigRdpService, ConfigRdpDao);
VELMORA_SYNC_PARTICIPANT(ConfigRdpService);
VELMORA_AI_CRUD_OVER(ConfigRdpService, 1);

}  // namespace velmora
