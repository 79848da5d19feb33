#include "base/dao/dao_ai_chat_memory_snapshot.hpp"

#include "base/dao/dao_component.hpp"

namespace velmora {

template class BaseDao<entity::ai_chat_memory_snapshot::Model>;
VELMORA_DAO_COMPONENT(AiChatMemorySnapshotDao, 120);

}  // namespace velmora
