#include "platform/service/service_known_host.hpp"

#include "base/service/service_component.hpp"

namespace velmora {

VELMORA_SERVICE_COMPONENT(KnownHostService, KnownHostDao);

}  // namespace velmora
