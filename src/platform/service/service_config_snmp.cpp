#include "platform/service/service_config_snmp.hpp"

#include "base/service/service_component.hpp"

namespace velmora {

VELMORA_SERVICE_COMPONENT(ConfigSnmpService, ConfigSnmpDao);

}  // namespace velmora
