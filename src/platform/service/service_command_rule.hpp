// Entity service of table `command_rule`:
// exposed to the assistant (notify code 24).
#pragma once

#include "base/dao/dao_command_rule.hpp"
#include "base/service/service_base.hpp"

namespace velmora {

class CommandRuleService : public BaseService<CommandRuleDao> {
public:
    using BaseService::BaseService;
    std::string_view name() const override { return "CommandRuleService"; }
};

}  // namespace velmora
