#include "platform/service/service_config_ssh.hpp"

#include "base/service/ai_crud_service.hpp"
#include "base/service/service_component.hpp"
#include "base/service/sync_participant.hpp"

namespace velmora {

template class SyncParticipant<ConfigSshService, 4>;

VELMORA_SERVICE_COMPONENT(ConfigSshService, ConfigSshDao);
VELMORA_SYNC_PARTICIPANT(ConfigSshService);
VELMORA_AI_CRUD_OVER(ConfigSshService, 1);

}  // namespace velmora
