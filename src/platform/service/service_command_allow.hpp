// Entity service of table `command_allow`:
// exposed to the assistant (notify code 27).
#pragma once

#include "base/dao/dao_command_allow.hpp"
#include "base/service/service_base.hpp"

namespace velmora {

class CommandAllowService : public BaseService<CommandAllowDao> {
public:
    using BaseService::BaseService;
    std::string_view name() const override { return "CommandAllowService"; }
};

}  // namespace velmora
