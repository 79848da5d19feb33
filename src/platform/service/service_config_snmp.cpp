#include "platform/service/service_config_snmp.hpp"

#include "base/service/ai_crud_service.hpp"
#include "base/service/service_component.hpp"
#include "base/service/sync_participant.hpp"

namespace velmora {

template class SyncParticipant<ConfigSnmpService, 15>;

VELMORA_SERVICE_COMPONENT(ConfigSnmpService, ConfigSnmpDao);
VELMORA_SYNC_PARTICIPANT(ConfigSnmpService);
VELMORA_AI_CRUD_OVER(ConfigSnmpService, 1);

}  // namespace velmora
