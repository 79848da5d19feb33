// Controller of "/group": the generic reads and batch insert of group rows,
// and its own writes: names unique and not blank, a delete that moves the
// members to the default group, and adding a device to a group.
#pragma once

#include "app/control/control_base.hpp"
#include "core/api/device_records.hpp"
#include "platform/service/service_group.hpp"
#include "platform/service/service_group_2_device.hpp"

namespace velmora {

class GroupController : public BaseControl<GroupService> {
public:
    GroupController(std::shared_ptr<GroupService> groups, std::shared_ptr<Group2DeviceService> links)
        : BaseControl(std::move(groups)), links_(std::move(links)) {}
    std::string_view name() const override { return "GroupController"; }

    // The name is trimmed; blank is 40029, another group's name 40030.
    Task<ResultModel<Row>> create_group(Model row) const;
    Task<ResultModel<Row>> update_group(Model row) const;
    // 40092 for the default group, 40028 for an unknown one.
    Task<ResultModel<>> delete_group(std::string id) const;
    // Adds a membership; the device's other groups stay.
    Task<ResultModel<>> set_device_2_group(ReqGroupSet req) const;

private:
    Task<Row> write_named(Model row, bool create) const;
    Task<void> remove(std::string id) const;

    std::shared_ptr<Group2DeviceService> links_;
};

}  // namespace velmora
