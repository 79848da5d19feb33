#include "platform/service/service_config_telnet.hpp"

#include "base/service/service_component.hpp"

namespace velmora {

VELMORA_SERVICE_COMPONENT(ConfigTelnetService, ConfigTelnetDao);

}  // namespace velmora
