// Entity service of table `ai_chat_item`.
#pragma once

#include "base/dao/dao_ai_chat_item.hpp"
#include "base/service/service_base.hpp"

namespace velmora {

class AiChatItemService : public BaseService<AiChatItemDao> {
public:
    using BaseService::BaseService;
    std::string_view name() const override { return "AiChatItemService"; }
};

}  // namespace velmora
