// Entity service of table `ai_chat`.
#pragma once

#include "base/dao/dao_ai_chat.hpp"
#include "base/service/service_base.hpp"

namespace velmora {

class AiChatService : public BaseService<AiChatDao> {
public:
    using BaseService::BaseService;
    std::string_view name() const override { return "AiChatService"; }
    static constexpr std::string_view kDefaultTitle = "new chat";
    // True while the chat still has the default title; false for an unknown chat.
    Task<bool> needs_title(std::string chat_id) const {
        auto row = co_await find_by_id(std::move(chat_id));
        co_return row && row->read()->title == kDefaultTitle;
    }
};

}  // namespace velmora
