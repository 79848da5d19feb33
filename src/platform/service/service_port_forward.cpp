#include "platform/service/service_port_forward.hpp"

#include "base/service/service_component.hpp"

namespace velmora {

VELMORA_SERVICE_COMPONENT(PortForwardService, PortForwardDao);

}  // namespace velmora
