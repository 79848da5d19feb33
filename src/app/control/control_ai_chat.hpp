// Controller of "/ai_chat": the generic routes (delete is the whole-chat
// deletion), rename, touch, the list by kind, and the rewind of a chat.
#pragma once

#include "ai/service/service_ai_chat.hpp"
#include "app/control/control_base.hpp"
#include "core/api/chat_records.hpp"

namespace velmora {

class AiChatController : public BaseControl<AiChatService> {
public:
    using BaseControl::BaseControl;
    std::string_view name() const override { return "AiChatController"; }

    Task<ResultModel<>> rename(ReqAiChatRename req) const;
    Task<ResultModel<>> touch(std::string id) const;
    // Kinds 1 to 4; any other is 40015.
    ResultModel<std::vector<Model>> select_by_type(std::int16_t type) const;
    Task<ResultModel<>> revert(ReqAiChatRevert req) const;
};

}  // namespace velmora
