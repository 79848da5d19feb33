/*
 * Compiles the shared DAO code for chats here.
 */
#include "base/dao/dao_ai_chat.hpp"

#include "base/dao/dao_component.hpp"

namespace velmora {

template class BaseDao<entity::ai_chat::Model>;
VELMORA_DAO_COMPONENT(AiChatDao, 120);

}  // namespace velmora
