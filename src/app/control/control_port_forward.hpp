// Controller of "/port_forward".
#pragma once

#include "app/control/control_base.hpp"
#include "platform/service/service_port_forward.hpp"

namespace velmora {

class PortForwardController : public BaseControl<PortForwardService> {
public:
    using BaseControl::BaseControl;
    std::string_view name() const override { return "PortForwardController"; }
};

}  // namespace velmora
