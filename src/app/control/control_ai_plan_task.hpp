// Controller of "/ai_plan_task".
#pragma once

#include "app/control/control_base.hpp"
#include "ai/service/service_ai_plan_task.hpp"

namespace velmora {

class AiPlanTaskController : public BaseControl<AiPlanTaskService> {
public:
    using BaseControl::BaseControl;
    std::string_view name() const override { return "AiPlanTaskController"; }
};

}  // namespace velmora
