/*
 * Gives chats a DAO that adds nothing to BaseDao, instantiated in one source file.
 */
#pragma once

#include "base/dao/dao_base.hpp"
#include "core/entity/ai_chat.hpp"

namespace velmora {

extern template class BaseDao<entity::ai_chat::Model>;

class AiChatDao : public BaseDao<entity::ai_chat::Model> {
public:
    using BaseDao::BaseDao;
};

}  // namespace velmora
