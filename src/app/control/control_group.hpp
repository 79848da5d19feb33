// Controller of "/group".
#pragma once

#include "app/control/control_base.hpp"
#include "platform/service/service_group.hpp"

namespace velmora {

class GroupController : public BaseControl<GroupService> {
public:
    using BaseControl::BaseControl;
    std::string_view name() const override { return "GroupController"; }
};

}  // namespace velmora
