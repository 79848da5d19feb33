// DAOs of the chat tables that are read from the database every time and
// looked up by chat: their start adds an index on `chat_id`.
#pragma once

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "base/dao/dao_base.hpp"

namespace velmora {

template <entity::Entity M>
class ChatIndexedDao : public BaseDao<M> {
public:
    explicit ChatIndexedDao(std::shared_ptr<DataConnFactory> factory) : BaseDao<M>(std::move(factory)) {
        this->declare_schema(BaseDao<M>::Table::create_index_sql(index_name(), "chat_id"));
    }
    using typename BaseDao<M>::Row;
    template <class T>
    using Task = boost::asio::awaitable<T>;

    bool cache_all() const override { return false; }
    Task<void> start() override {
        co_await this->init();
        co_await init_chat_id_index();
    }
    Task<void> init_chat_id_index() {
        co_await this->create_index(index_name(), "chat_id");
    }

    // The chat's rows in the order the table gives them.
    Task<std::vector<Row>> find_by_chat_id(std::string chat_id) {
        auto db = this->get_conn();
        co_return co_await db::offload([&] {
            return db->with([&](db::Connection& c) {
                auto st = c.cached(db::Table<M>::select_sql() + R"( WHERE "chat_id" = ?1)");
                st->bind(1, chat_id);
                std::vector<Row> out;
                while (st->step()) out.emplace_back(db::Table<M>::read_row(*st));
                return out;
            });
        });
    }

    // Deletes the rows with these ids, whatever their chat, in one statement
    // (the ids travel as one JSON array, so any count fits); the number deleted.
    Task<std::uint64_t> delete_by_ids(std::vector<std::string> ids) {
        if (ids.empty()) co_return 0;
        auto db = this->get_conn();
        co_return co_await db::offload([&] {
            std::lock_guard lock(*this->write_lock());
            return db->with([&](db::Connection& c) { return delete_ids_in(c, ids); });
        });
    }
    // The statement of delete_by_ids, for a unit of writes.
    static std::uint64_t delete_ids_in(db::Connection& c, const std::vector<std::string>& ids) {
        if (ids.empty()) return 0;
        static const std::string sql =
            "DELETE FROM " + db::quote_ident(M::table) + R"( WHERE "id" IN (SELECT value FROM json_each(?1)))";
        auto st = c.cached(sql);
        st->bind(1, nlohmann::json(ids).dump());
        while (st->step()) {
        }
        return static_cast<std::uint64_t>(c.changes());
    }

private:
    // Formatted: "idx_" + a new string makes gcc 12 at -O3 warn falsely in that
    // operator's insert at the front.
    static std::string index_name() { return fmt::format("idx_{}_chat_id", M::table); }
};

}  // namespace velmora
