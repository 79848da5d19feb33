// Entity service of table `group`:
// cloud-sync participant of type 2 and exposed to the assistant (notify code 2).
#pragma once

#include "base/dao/dao_group.hpp"
#include "base/dao/dao_group_2_device.hpp"
#include "base/service/service_base.hpp"
#include "base/service/service_base_sync.hpp"

namespace velmora {

class GroupService : public BaseService<GroupDao>,
                     public SyncParticipant<GroupService, 2> {
public:
    GroupService(std::shared_ptr<GroupDao> dao, std::shared_ptr<Group2DeviceDao> memberships)
        : BaseService(std::move(dao)), memberships_(std::move(memberships)) {}
    std::string_view name() const override { return "GroupService"; }

    // Of merged groups that share a name, those that memberships still name.
    Rows merged(Rows rows, const Rows& cloud, const Rows& local, std::int8_t op) const override;

private:
    std::shared_ptr<Group2DeviceDao> memberships_;
};

}  // namespace velmora
