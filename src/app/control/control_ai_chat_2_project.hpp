// Controller of "/ai_chat_2_project".
#pragma once

#include "app/control/control_base.hpp"
#include "ai/service/service_ai_chat_2_project.hpp"

namespace velmora {

class AiChat2ProjectController : public BaseControl<AiChat2ProjectService> {
public:
    using BaseControl::BaseControl;
    std::string_view name() const override { return "AiChat2ProjectController"; }
};

}  // namespace velmora
