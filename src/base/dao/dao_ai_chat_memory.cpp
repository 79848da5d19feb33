/*
 * Upserts a chat's memory row, binding messages from ready-made JSON text.
 */
#include "base/dao/dao_ai_chat_memory.hpp"

#include "base/dao/dao_component.hpp"
#include "base/dao/dao_unit.hpp"

namespace velmora {

template class BaseDao<entity::ai_chat_memory::Model>;

void AiChatMemoryDao::save_in(db::Connection& c, const Model& sealed, const std::string& messages) {
    auto st = c.cached(Table::upsert_sql());
    dao_unit::bind_row_with_text<Table>(*st, sealed, "messages", messages);
    // Steps to the end so that the write completes; any returned rows are ignored.
    while (st->step()) {
    }
}
VELMORA_DAO_COMPONENT(AiChatMemoryDao, 120);

}  // namespace velmora
