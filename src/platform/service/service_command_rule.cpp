#include "platform/service/service_command_rule.hpp"

#include "base/service/ai_crud_service.hpp"
#include "base/service/service_component.hpp"

namespace velmora {

VELMORA_SERVICE_COMPONENT(CommandRuleService, CommandRuleDao);
VELMORA_AI_CRUD_OVER(CommandRuleService, 24);

}  // namespace velmora
