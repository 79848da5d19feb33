// Controller of "/ai_chat_item".
#pragma once

#include "app/control/control_base.hpp"
#include "ai/service/service_ai_chat_item.hpp"

namespace velmora {

class AiChatItemController : public BaseControl<AiChatItemService> {
public:
    using BaseControl::BaseControl;
    std::string_view name() const override { return "AiChatItemController"; }
};

}  // namespace velmora
