#include "platform/service/service_command_rule.hpp"

#include "base/service/service_component.hpp"

namespace velmora {

VELMORA_SERVICE_COMPONENT(CommandRuleService, CommandRuleDao);

}  // namespace velmora
