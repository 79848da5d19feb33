#include "base/dao/dao_ai_chat_memory_snapshot.hpp"

#include <nlohmann/json.hpp>

#include "base/dao/dao_component.hpp"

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

AiChatMemorySnapshotDao::Task<std::vector<std::string>> AiChatMemorySnapshotDao::find_ids_newest_first(
    std::string chat_id) {
    auto db = get_conn();
    co_return co_await db::offload([&] {
        return db->with([&](db::Connection& c) {
            auto st = c.cached(R"(SELECT "id" FROM "ai_chat_memory_snapshot" WHERE "chat_id" = ?1 )"
                               R"(ORDER BY "timestamp" DESC, rowid DESC)");
            st->bind(1, chat_id);
            std::vector<std::string> out;
            while (st->step()) out.emplace_back(st->column_text(0));
            return out;
        });
    });
}

}  // namespace velmora
