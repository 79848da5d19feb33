// Entity service of table `ai_chat_memory`.
#pragma once

#include "base/dao/dao_ai_chat_memory.hpp"
#include "base/service/service_base.hpp"

namespace velmora {

class AiChatMemoryService : public BaseService<AiChatMemoryDao> {
public:
    using BaseService::BaseService;
    std::string_view name() const override { return "AiChatMemoryService"; }
};

}  // namespace velmora
