#pragma once

#include "base/dao/dao_chat_indexed.hpp"
#include "base/dao/dao_unit.hpp"
#include "core/entity/ai_file_change.hpp"

namespace velmora {

extern template class BaseDao<entity::ai_file_change::Model>;

class AiFileChangeDao : public ChatIndexedDao<entity::ai_file_change::Model> {
public:
    using ChatIndexedDao::ChatIndexedDao;

    // The pending rows of one file of the chat (no device id: a local file),
    // oldest first: only those rows, with their whole texts, leave the table.
    Task<std::vector<Model>> find_pending(std::string chat_id, std::optional<std::string> device_id,
                                          std::string path) const;
    // Sets the state of the rows with these ids, and nothing else of them.
    dao_unit::Step set_state(std::vector<std::string> ids, std::int16_t state) const;
};

}  // namespace velmora
