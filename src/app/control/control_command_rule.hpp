// Controller of "/command_rule".
#pragma once

#include "app/control/control_base.hpp"
#include "platform/service/service_command_rule.hpp"

namespace velmora {

// Adds only a name; the inherited constructor takes the service pointer that
// VELMORA_CRUD_CONTROLLER passes to make_shared.
class CommandRuleController : public BaseControl<CommandRuleService> {
public:
    using BaseControl::BaseControl;
    std::string_view name() const override { return "CommandRuleController"; }
};

}  // namespace velmora
