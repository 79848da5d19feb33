// Controller of "/device": the generic routes over device rows, and the
// routes that treat a device with its group and connection profiles as one.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/control/control_base.hpp"
#include "core/api/device_records.hpp"
#include "platform/service/service_device.hpp"

namespace velmora {

class DeviceController : public BaseControl<DeviceService> {
public:
    using BaseControl::BaseControl;
    std::string_view name() const override { return "DeviceController"; }

    // The local machine, without group or profiles.
    ResultModel<RespDevice> local_device() const;
    Task<ResultModel<std::vector<RespTree>>> select_device_tree() const;
    Task<ResultModel<std::vector<RespDevice>>> select_all_with_config() const;
    // Null data when no device has the id.
    Task<ResultModel<std::optional<RespDevice>>> select_with_config(std::string id) const;
    Task<ResultModel<RespDevice>> save_with_config(ReqDevice req) const;
    Task<ResultModel<RespDevice>> update_with_config(ReqDevice req) const;
    Task<ResultModel<>> delete_with_config(std::string id) const;
};

}  // namespace velmora
