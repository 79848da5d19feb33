// Entity service of table `ai_chat`.
#pragma once

#include "base/dao/dao_ai_chat.hpp"
#include "base/service/service_base.hpp"

namespace velmora {

class AiChatService : public BaseService<AiChatDao> {
public:
    using BaseService::BaseService;
    std::string_view name() const override { return "AiChatService"; }
};

}  // namespace velmora
