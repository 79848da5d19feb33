#include "platform/service/service_config_rdp.hpp"

#include "base/service/service_component.hpp"

namespace velmora {

VELMORA_SERVICE_COMPONENT(ConfigRdpService, ConfigRdpDao);

}  // namespace velmora
