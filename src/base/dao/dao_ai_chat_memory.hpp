#pragma once

#include "base/dao/dao_base.hpp"
#include "core/entity/ai_chat_memory.hpp"

namespace velmora {

extern template class BaseDao<entity::ai_chat_memory::Model>;

class AiChatMemoryDao : public BaseDao<entity::ai_chat_memory::Model> {
public:
    using BaseDao::BaseDao;
    // A chat's memory is read once a round; keeping every chat's in the
    // cache would grow with the whole history, so rows are read from the table.
    bool cache_all() const override { return false; }
    // Writes the chat's row, new or over the stored one, in the caller's
    // transaction, its `messages` from their JSON text.
    static void save_in(db::Connection& c, const Model& sealed, const std::string& messages);
};

}  // namespace velmora
