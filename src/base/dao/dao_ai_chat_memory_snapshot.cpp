/*
 * Finds a memory snapshot by chat and item, and inserts new ones while limiting how many a chat
 * keeps. The insert and the trim are two statements on the caller's connection, so they take
 * effect together only inside a transaction that the caller has opened.
 */
#include "base/dao/dao_ai_chat_memory_snapshot.hpp"

#include <nlohmann/json.hpp>

#include "base/dao/dao_component.hpp"
#include "base/dao/dao_unit.hpp"

namespace velmora {

template class BaseDao<entity::ai_chat_memory_snapshot::Model>;
VELMORA_DAO_COMPONENT(AiChatMemorySnapshotDao, 120);

namespace {
using Table = db::Table<entity::ai_chat_memory_snapshot::Model>;
}  // namespace

AiChatMemorySnapshotDao::Task<std::optional<AiChatMemorySnapshotDao::Model>> AiChatMemorySnapshotDao::find_by_item_id(
    std::string chat_id, std::string item_id) {
    auto db = get_conn();
    co_return co_await db::offload([&] {
        return db->with([&](db::Connection& c) -> std::optional<Model> {
            auto st = c.cached(Table::select_sql() + R"( WHERE "chat_id" = ?1 AND "item_id" = ?2 LIMIT 1)");
            st->bind(1, chat_id);
            st->bind(2, item_id);
            if (!st->step()) return std::nullopt;
            return Table::read_row(*st);
        });
    });
}

void AiChatMemorySnapshotDao::insert_trimming_in(db::Connection& c, const Model& sealed, const std::string& messages,
                                                 std::size_t kept) {
    auto insert = c.cached(Table::insert_row_sql());
    dao_unit::bind_row_with_text<Table>(*insert, sealed, "messages", messages);
    while (insert->step()) {
    }
    // The new row counts towards the limit: with kept at 3 and three rows stored, the insert makes
    // four and the one with the oldest timestamp is deleted. Among equal timestamps the higher
    // rowid counts as newer. Other chats' rows are untouched.
    auto trim = c.cached(R"(DELETE FROM "ai_chat_memory_snapshot" WHERE "chat_id" = ?1 AND "id" NOT IN )"
                         R"((SELECT "id" FROM "ai_chat_memory_snapshot" WHERE "chat_id" = ?1 )"
                         R"(ORDER BY "timestamp" DESC, rowid DESC LIMIT ?2))");
    trim->bind(1, sealed.chat_id);
    trim->bind(2, static_cast<std::int64_t>(kept));
    while (trim->step()) {
    }
}

}  // namespace velmora
