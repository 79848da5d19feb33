#pragma once

#include "base/dao/dao_chat_indexed.hpp"
#include "core/entity/ai_chat_memory_snapshot.hpp"

namespace velmora {

extern template class BaseDao<entity::ai_chat_memory_snapshot::Model>;

class AiChatMemorySnapshotDao : public ChatIndexedDao<entity::ai_chat_memory_snapshot::Model> {
public:
    using ChatIndexedDao::ChatIndexedDao;
};

}  // namespace velmora
