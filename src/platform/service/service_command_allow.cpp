#include "platform/service/service_command_allow.hpp"

#include "base/service/service_component.hpp"

namespace velmora {

VELMORA_SERVICE_COMPONENT(CommandAllowService, CommandAllowDao);

}  // namespace velmora
