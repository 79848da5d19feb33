#include "app/control/control_command_rule.hpp"

namespace velmora {

VELMORA_CRUD_CONTROLLER(CommandRuleController, CommandRuleService, "/command_rule", kAllCrudRoutes);

}  // namespace velmora
