#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/dao/dao_chat_indexed.hpp"
#include "core/entity/ai_chat_memory_snapshot.hpp"

namespace velmora {

extern template class BaseDao<entity::ai_chat_memory_snapshot::Model>;

class AiChatMemorySnapshotDao : public ChatIndexedDao<entity::ai_chat_memory_snapshot::Model> {
public:
    using ChatIndexedDao::ChatIndexedDao;

    // The first row of the chat taken before that item.
    Task<std::optional<Model>> find_by_item_id(std::string chat_id, std::string item_id);
    // In the caller's transaction: inserts the row, its `messages` from
    // their JSON text, then deletes the chat's snapshots but the `kept` newest.
    static void insert_trimming_in(db::Connection& c, const Model& sealed, const std::string& messages,
                                   std::size_t kept);
};

}  // namespace velmora
