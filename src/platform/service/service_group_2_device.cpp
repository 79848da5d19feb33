#include "platform/service/service_group_2_device.hpp"

#include "base/service/ai_crud_service.hpp"
#include "base/service/service_component.hpp"
#include "base/service/sync_participant.hpp"

namespace velmora {

template class SyncParticipant<Group2DeviceService, 3>;

VELMORA_SERVICE_COMPONENT(Group2DeviceService, Group2DeviceDao);
VELMORA_SYNC_PARTICIPANT(Group2DeviceService);
VELMORA_AI_CRUD_OVER(Group2DeviceService, 1);

}  // namespace velmora
