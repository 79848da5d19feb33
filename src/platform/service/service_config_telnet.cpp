#include "platform/service/service_config_telnet.hpp"

#include "base/service/ai_crud_service.hpp"
#include "base/service/service_component.hpp"
#include "base/service/sync_participant.hpp"

namespace velmora {

template class SyncParticipant<ConfigTelnetService, 5>;

VELMORA_SERVICE_COMPONENT(ConfigTelnetService, ConfigTelnetDao);
VELMORA_SYNC_PARTICIPANT(ConfigTelnetService);
VELMORA_AI_CRUD_OVER(ConfigTelnetService, 1);

}  // namespace velmora
