#pragma once

#include "base/dao/dao_base.hpp"
#include "core/entity/ai_chat_memory.hpp"

namespace velmora {

extern template class BaseDao<entity::ai_chat_memory::Model>;

class AiChatMemoryDao : public BaseDao<entity::ai_chat_memory::Model> {
public:
    using BaseDao::BaseDao;
};

}  // namespace velmora
