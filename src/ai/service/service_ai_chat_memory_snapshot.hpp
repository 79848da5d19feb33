// Entity service of table `ai_chat_memory_snapshot`.
#pragma once

#include "base/dao/dao_ai_chat_memory_snapshot.hpp"
#include "base/service/service_base.hpp"

namespace velmora {

class AiChatMemorySnapshotService : public BaseService<AiChatMemorySnapshotDao> {
public:
    using BaseService::BaseService;
    std::string_view name() const override { return "AiChatMemorySnapshotService"; }
};

}  // namespace velmora
