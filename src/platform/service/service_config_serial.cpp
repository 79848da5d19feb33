#include "platform/service/service_config_serial.hpp"

#include "base/service/service_component.hpp"

namespace velmora {

VELMORA_SERVICE_COMPONENT(ConfigSerialService, ConfigSerialDao);

}  // namespace velmora
