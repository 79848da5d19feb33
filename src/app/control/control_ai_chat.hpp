// Controller of "/ai_chat".
#pragma once

#include "app/control/control_base.hpp"
#include "ai/service/service_ai_chat.hpp"

namespace velmora {

class AiChatController : public BaseControl<AiChatService> {
public:
    using BaseControl::BaseControl;
    std::string_view name() const override { return "AiChatController"; }
};

}  // namespace velmora
