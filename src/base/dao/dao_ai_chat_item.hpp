#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/dao/dao_chat_indexed.hpp"
#include "core/entity/ai_chat_item.hpp"

namespace velmora {

extern template class BaseDao<entity::ai_chat_item::Model>;

class AiChatItemDao : public ChatIndexedDao<entity::ai_chat_item::Model> {
public:
    using ChatIndexedDao::ChatIndexedDao;

    // The distinct chats with a user message or answer text holding the
    // keyword literally (ASCII letters in any case); a blank keyword finds none.
    Task<std::vector<std::string>> find_chat_ids_by_keyword(std::string keyword);
};

}  // namespace velmora
