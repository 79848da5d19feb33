#include "base/dao/dao_ai_chat_memory.hpp"

#include "base/dao/dao_component.hpp"

namespace velmora {

template class BaseDao<entity::ai_chat_memory::Model>;

void AiChatMemoryDao::save_in(db::Connection& c, const Model& sealed) {
    auto st = c.cached(Table::upsert_sql());
    Table::bind_row(*st, sealed);
    while (st->step()) {
    }
}
VELMORA_DAO_COMPONENT(AiChatMemoryDao, 120);

}  // namespace velmora
