#include "base/dao/dao_ai_file_change.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/dao/dao_component.hpp"

namespace velmora {

template class BaseDao<entity::ai_file_change::Model>;
VELMORA_DAO_COMPONENT(AiFileChangeDao, 121);

using Table = db::Table<entity::ai_file_change::Model>;

AiFileChangeDao::Task<std::vector<AiFileChangeDao::Model>> AiFileChangeDao::find_pending(
    std::string chat_id, std::optional<std::string> device_id, std::string path) const {
    auto db = get_conn();
    auto rows = co_await db::offload([&] {
        return db->with([&](db::Connection& c) {
            auto st = c.cached(Table::select_sql() +
                               R"( WHERE "chat_id" = ?1 AND "state" = 0 AND "path" = ?2 AND "device_id" IS ?3)");
            st->bind(1, chat_id);
            st->bind(2, path);
            if (device_id) {
                st->bind(3, *device_id);
            } else {
                st->bind_null(3);
            }
            std::vector<Model> out;
            while (st->step()) out.push_back(Table::read_row(*st));
            return out;
        });
    });
    std::stable_sort(rows.begin(), rows.end(), [](const Model& a, const Model& b) { return a.timestamp < b.timestamp; });
    co_return rows;
}

dao_unit::Step AiFileChangeDao::set_state(std::vector<std::string> ids, std::int16_t state) const {
    return {write_lock(),
            [ids = nlohmann::json(std::move(ids)).dump(), state](db::Connection& c) {
                auto st = c.cached(R"(UPDATE "ai_file_change" SET "state" = ?1 WHERE "id" IN (SELECT value FROM json_each(?2)))");
                st->bind(1, static_cast<std::int64_t>(state));
                st->bind(2, ids);
                while (st->step()) {
                }
            },
            [] {}};
}

}  // namespace velmora
