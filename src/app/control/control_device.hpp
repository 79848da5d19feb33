// Controller of "/device".
#pragma once

#include "app/control/control_base.hpp"
#include "platform/service/service_device.hpp"

namespace velmora {

class DeviceController : public BaseControl<DeviceService> {
public:
    using BaseControl::BaseControl;
    std::string_view name() const override { return "DeviceController"; }
};

}  // namespace velmora
