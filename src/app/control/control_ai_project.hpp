// Controller of "/ai_project".
#pragma once

#include "app/control/control_base.hpp"
#include "ai/service/service_ai_project.hpp"

namespace velmora {

class AiProjectController : public BaseControl<AiProjectService> {
public:
    using BaseControl::BaseControl;
    std::string_view name() const override { return "AiProjectController"; }
};

}  // namespace velmora
