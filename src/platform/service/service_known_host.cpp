#include "platform/service/service_known_host.hpp"

#include "base/service/ai_crud_service.hpp"
#include "base/service/service_component.hpp"

namespace velmora {

VELMORA_SERVICE_COMPONENT(KnownHostService, KnownHostDao);
VELMORA_AI_CRUD_OVER(KnownHostService, 6);

}  // namespace velmora
