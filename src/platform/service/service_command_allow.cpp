#include "platform/service/service_command_allow.hpp"

#include "base/service/ai_crud_service.hpp"
#include "base/service/service_component.hpp"

namespace velmora {

VELMORA_SERVICE_COMPONENT(CommandAllowService, CommandAllowDao);
VELMORA_AI_CRUD_OVER(CommandAllowService, 27);

}  // namespace velmora
