#include "platform/service/service_config_ftp.hpp"

#include "base/service/ai_crud_service.hpp"
#include "base/service/service_component.hpp"
#include "base/service/sync_participant.hpp"

namespace velmora {

template class SyncParticipant<ConfigFtpService, 37>;

VELMORA_SERVICE_COMPONENT(ConfigFtpService, ConfigFtpDao);
VELMORA_SYNC_PARTICIPANT(ConfigFtpService);
VELMORA_AI_CRUD_OVER(ConfigFtpService, 1);

}  // namespace velmora
