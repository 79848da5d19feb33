// Controller of "/ai_provide".
#pragma once

#include "app/control/control_base.hpp"
#include "ai/service/service_ai_provide.hpp"

namespace velmora {

class AiProvideController : public BaseControl<AiProvideService> {
public:
    using BaseControl::BaseControl;
    std::string_view name() const override { return "AiProvideController"; }
};

}  // namespace velmora
