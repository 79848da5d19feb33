// The generic data-access object: one per table, over the table's entity,
// with an in-memory row cache of shared row handles.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/base_app.hpp"
#include "base/dao/sharded_map.hpp"
#include "base/db/data_conn_factory.hpp"
#include "base/db/offload.hpp"
#include "base/db/secret_probe.hpp"
#include "base/db/table.hpp"
#include "core/entity/sensitive.hpp"
#include "core/id_factory.hpp"
#include "core/shared.hpp"

namespace velmora {

template <class M>
using CacheMap = dao::ShardedMap<Shared<M>>;

// A table's load reads parts of this many rows on threads of their own, on at
// most kLoadParts at once: each row takes about a microsecond to read and decode.
inline constexpr std::int64_t kLoadPartRows = 2500;
inline constexpr int kLoadParts = 4;
// A batch of at most this many rows is a short write (db/offload.hpp).
inline constexpr std::size_t kShortBatch = 16;

// A new, empty row cache, one per DAO.
template <class M>
std::shared_ptr<CacheMap<M>> new_cache_map() {
    return std::make_shared<CacheMap<M>>();
}

// The DAO contract. Reads of a caching DAO are answered from its cache alone;
// writes change the table first and the cache only after the table accepted
// them. Writes to one table are serialised, so cache and table never disagree.
template <entity::Entity M>
class BaseDao : public BaseApp {
public:
    using Model = M;
    using Row = Shared<M>;
    using Table = db::Table<M>;
    template <class T>
    using Task = boost::asio::awaitable<T>;

    explicit BaseDao(std::shared_ptr<DataConnFactory> factory)
        : factory_(std::move(factory)), cache_(new_cache_map<M>()) {
        entity::for_each_field<M>([](auto d, auto I) {
            if constexpr (entity::opts_of<M, decltype(I)::value>.secret) db::add_secret_column(M::table, d.name);
        });
        declare_schema(Table::create_sql());
    }

    // Whether every row of the table is held in the cache.
    virtual bool cache_all() const { return true; }
    virtual db::DbConn get_conn() const { return factory_->conn(); }
    virtual CacheMap<M>& cache_map() const { return *cache_; }

    // Creates the table when it is missing, then loads the cache. A table
    // the migrator has just made with the whole schema is neither created
    // again nor, when it made it from nothing, read.
    virtual Task<void> init();
    virtual Task<void> load();
    virtual Task<std::vector<Row>> find_all();
    virtual Task<std::optional<Row>> find_by_id(std::string id);
    virtual Task<Row> insert(M row);
    virtual Task<std::vector<Row>> insert_batch(std::vector<M> rows);
    virtual Task<Row> update(M row);
    virtual Task<std::uint64_t> delete_by_id(std::string id);

    // The JSON array of the cached rows, but the one under `skip`, in
    // find_all's order: assembled from the rows' kept texts, and itself kept
    // until the cache or any of its rows changes.
    std::shared_ptr<const std::string> cached_rows_json(std::string_view skip = {}) const;

    std::int16_t phase() const override { return 30; }
    Task<void> start() override { co_await init(); }

    // The lock that serialises this table's writes; a write spanning several
    // tables holds it too (dao_unit.hpp).
    const std::shared_ptr<std::mutex>& write_lock() const { return write_mutex_; }

    // The pieces of the single-row writes, shared with writes that span
    // several tables (dao_unit.hpp). A row is sealed (id made, secrets
    // encrypted) before any lock is taken; the statement runs with its
    // read-back inside the caller's transaction and gives the row in clear;
    // the cache takes it only once that transaction has committed.
    static M sealed_for_insert(M row);
    static M sealed_for_update(M row);
    M insert_in(db::Connection& c, const M& sealed) const;
    M update_in(db::Connection& c, const M& sealed) const;
    Row cache_inserted(M stored) const;
    // The cached handle, now holding `stored`; none (and `stored` untouched)
    // when the row is not cached.
    std::optional<Row> cache_updated(M& stored) const;

    // Creates a plain index on one column when no index of that name exists.
    Task<void> create_index(std::string index, std::string column);

    // Whether the migrator made this table from nothing in this run: it
    // exists and holds no row yet.
    bool made_empty() const { return factory_ && factory_->made_empty(Table::create_sql()); }

protected:
    // One more statement of this table's schema (an index), created with the others.
    void declare_schema(std::string statement) {
        if (factory_) factory_->declare_schema(std::move(statement));
    }
    // Whether the migrator ran `statement` of the declared schema in this run.
    bool made(const std::string& statement) const { return factory_ && factory_->made(statement); }

public:

    // Cached rows whose field matches: the walks behind the DAOs' own look-ups.
    template <class Pred>
    std::optional<Row> find_cached(Pred&& pred) const {
        std::optional<Row> found;
        cache_map().for_each([&](const std::string&, const Row& row) {
            if (found) return;
            bool hit;
            {
                auto g = row.read();
                hit = pred(*g);
            }
            if (hit) found = row;
        });
        return found;
    }
    template <class Pred>
    std::vector<Row> filter_cached(Pred&& pred) const {
        std::vector<Row> out;
        cache_map().for_each([&](const std::string&, const Row& row) {
            auto g = row.read();
            if (pred(*g)) out.push_back(row);
        });
        return out;
    }

private:
    // The whole write, table and cache, under the table's write lock.
    template <class F>
    auto write(F&& f) {
        return db::offload([this, f = std::forward<F>(f)]() mutable {
            std::lock_guard lock(*write_mutex_);
            return f();
        });
    }
    // As `write`, for a write of a row or a few: run where it is asked when it can begin at once.
    template <class F>
    auto write_short(F&& f) {
        return db::write_under(get_conn(), {write_mutex_.get()}, true, std::forward<F>(f));
    }
    // The cache's entries for `rows`, their secrets decrypted.
    static std::vector<std::pair<std::string, Row>> cache_entries(std::vector<M> rows);
    // The entries of the whole table; a large table is read in parts at once.
    static std::vector<std::pair<std::string, Row>> read_cache_entries(const db::DbConn& db);

    struct RowsText {
        std::uint64_t generation = 0;
        std::string skip;
        std::vector<Row> rows;
        std::vector<std::uint64_t> versions;
        std::string text;
    };

    std::shared_ptr<DataConnFactory> factory_;
    std::shared_ptr<CacheMap<M>> cache_;
    mutable std::mutex rows_text_mutex_;
    mutable std::shared_ptr<const RowsText> rows_text_;
    std::shared_ptr<std::mutex> write_mutex_ = std::make_shared<std::mutex>();
};

}  // namespace velmora

#include "base/dao/dao_base_impl.hpp"
