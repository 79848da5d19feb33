#include "platform/service/service_port_forward.hpp"

#include "base/service/ai_crud_service.hpp"
#include "base/service/service_component.hpp"
#include "base/service/sync_participant.hpp"

namespace velmora {

template class SyncParticipant<PortForwardService, 8>;

VELMORA_SERVICE_COMPONENT(PortForwardService, PortForwardDao);
VELMORA_SYNC_PARTICIPANT(PortForwardService);
VELMORA_AI_CRUD_OVER(PortForwardService, 8);

}  // namespace velmora
