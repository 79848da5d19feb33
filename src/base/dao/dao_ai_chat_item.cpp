#include "base/dao/dao_ai_chat_item.hpp"

#include "base/dao/dao_component.hpp"

namespace velmora {

template class BaseDao<entity::ai_chat_item::Model>;
VELMORA_DAO_COMPONENT(AiChatItemDao, 120);

}  // namespace velmora
