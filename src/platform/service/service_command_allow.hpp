// Entity service of table `command_allow`:
// exposed to the assistant (notify code 27).
#pragma once

#include "base/dao/dao_command_allow.hpp"
#include "base/dao/dao_unit.hpp"
#include "base/service/service_base.hpp"

namespace velmora {

class CommandAllowService : public BaseService<CommandAllowDao> {
public:
    using BaseService::BaseService;
    std::string_view name() const override { return "CommandAllowService"; }
    // Removes the device's remembered approvals from table and cache.
    Task<void> delete_by_device_id(std::string device_id) const;
    dao_unit::Step delete_by_device_id_step(std::string device_id) const {
        return dao_unit::delete_by_device_id(*dao(), std::move(device_id));
    }
};

}  // namespace velmora
