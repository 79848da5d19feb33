/*
 * Compiles the shared DAO code for chat-to-project rows here.
 */
#include "base/dao/dao_ai_chat_2_project.hpp"

#include "base/dao/dao_component.hpp"

namespace velmora {

template class BaseDao<entity::ai_chat_2_project::Model>;
VELMORA_DAO_COMPONENT(AiChat2ProjectDao, 120);

}  // namespace velmora
