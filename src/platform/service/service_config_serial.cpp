#include "platform/service/service_config_serial.hpp"

#include "base/service/ai_crud_service.hpp"
#include "base/service/service_component.hpp"

namespace velmora {

VELMORA_SERVICE_COMPONENT(ConfigSerialService, ConfigSerialDao);
VELMORA_AI_CRUD_OVER(ConfigSerialService, 1);

}  // namespace velmora
