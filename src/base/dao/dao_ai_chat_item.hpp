#pragma once

#include "base/dao/dao_chat_indexed.hpp"
#include "core/entity/ai_chat_item.hpp"

namespace velmora {

extern template class BaseDao<entity::ai_chat_item::Model>;

class AiChatItemDao : public ChatIndexedDao<entity::ai_chat_item::Model> {
public:
    using ChatIndexedDao::ChatIndexedDao;
};

}  // namespace velmora
