#include "base/dao/dao_ai_chat_memory.hpp"

#include "base/dao/dao_component.hpp"

namespace velmora {

template class BaseDao<entity::ai_chat_memory::Model>;
VELMORA_DAO_COMPONENT(AiChatMemoryDao, 120);

}  // namespace velmora
