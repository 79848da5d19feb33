// Controller of "/ai_skill".
#pragma once

#include "app/control/control_base.hpp"
#include "ai/service/service_ai_skill.hpp"

namespace velmora {

class AiSkillController : public BaseControl<AiSkillService> {
public:
    using BaseControl::BaseControl;
    std::string_view name() const override { return "AiSkillController"; }
};

}  // namespace velmora
