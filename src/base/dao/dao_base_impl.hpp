// Operations of BaseDao, written once for every table (included by dao_base.hpp).
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <iterator>
#include <limits>
#include <utility>

#include "base/runtime.hpp"

namespace velmora {

template <entity::Entity M>
boost::asio::awaitable<void> BaseDao<M>::init() {
    if (!made(Table::create_sql())) {
        auto db = get_conn();
        co_await db::offload([&] { db->with([](db::Connection& c) { Table::create(c); }); });
    } else if (made_empty()) {
        co_return;
    }
    co_await load();
}

template <entity::Entity M>
auto BaseDao<M>::cache_entries(std::vector<M> rows) -> std::vector<std::pair<std::string, Row>> {
    std::vector<std::pair<std::string, Row>> entries;
    entries.reserve(rows.size());
    for (auto& row : rows) {
        try {
            entity::decrypt_sensitive(row);
        } catch (const FatalError&) {
            throw;
        } catch (const std::exception& e) {
            // A stored secret that no longer decrypts means the master key is
            // lost: start-up must stop on the fatal page, not run without it.
            fatal(detailed(e));
        }
        auto id = entity::get_id(row);
        if (!id) throw Error("load got model with empty id");
        entries.emplace_back(std::move(*id), Row(std::move(row)));
    }
    return entries;
}

template <entity::Entity M>
auto BaseDao<M>::read_cache_entries(const db::DbConn& db) -> std::vector<std::pair<std::string, Row>> {
    const auto last = db->with([](db::Connection& c) { return Table::max_rowid(c); });
    const int parts = static_cast<int>(std::clamp<std::int64_t>(last / kLoadPartRows, 1, kLoadParts));
    if (parts == 1) return cache_entries(db->with([](db::Connection& c) { return Table::select_all(c); }));
    // Each part is read and decoded on a thread and a connection of its own.
    // This thread takes parts too and waits only for parts that others have
    // begun, so a pool with no thread to spare still finishes the read.
    struct Read {
        std::atomic<int> next{0};
        std::mutex mutex;
        std::condition_variable finished;
        int done = 0;
        std::vector<std::vector<std::pair<std::string, Row>>> parts;
        std::vector<std::exception_ptr> errors;
    };
    auto read = std::make_shared<Read>();
    read->parts.resize(parts);
    read->errors.resize(parts);
    auto take_parts = [read, db, parts, last] {
        for (int p; (p = read->next.fetch_add(1)) < parts;) {
            // The first and last parts are open-ended: every rowid falls in one part.
            const auto step = last / parts;
            const auto from = p == 0 ? std::numeric_limits<std::int64_t>::min() : step * p + 1;
            const auto to = p == parts - 1 ? std::numeric_limits<std::int64_t>::max() : step * (p + 1);
            try {
                read->parts[p] =
                    cache_entries(db->with([&](db::Connection& c) { return Table::select_range(c, from, to); }));
            } catch (...) {
                read->errors[p] = std::current_exception();
            }
            std::lock_guard lock(read->mutex);
            ++read->done;
            read->finished.notify_all();
        }
    };
    for (int i = 1; i < parts; ++i) runtime::post_blocking(take_parts);
    take_parts();
    {
        std::unique_lock lock(read->mutex);
        read->finished.wait(lock, [&] { return read->done == parts; });
    }
    for (auto& error : read->errors)
        if (error) std::rethrow_exception(error);
    auto entries = std::move(read->parts[0]);
    for (int p = 1; p < parts; ++p)
        std::move(read->parts[p].begin(), read->parts[p].end(), std::back_inserter(entries));
    return entries;
}

template <entity::Entity M>
boost::asio::awaitable<void> BaseDao<M>::load() {
    if (!cache_all()) co_return;
    auto db = get_conn();
    co_await write([&] {
        // The whole table is read and decoded before the cache is touched.
        auto entries = read_cache_entries(db);
        auto& cache = cache_map();
        cache.clear();
        cache.reserve(entries.size());
        cache.put_all(std::move(entries));
    });
}

template <entity::Entity M>
boost::asio::awaitable<std::vector<Shared<M>>> BaseDao<M>::find_all() {
    if (cache_all()) co_return cache_map().values();
    auto db = get_conn();
    co_return co_await db::offload([&] {
        auto rows = db->with([](db::Connection& c) { return Table::select_all(c); });
        std::vector<Row> out;
        out.reserve(rows.size());
        for (auto& row : rows) {
            entity::decrypt_sensitive(row);
            out.emplace_back(std::move(row));
        }
        return out;
    });
}

template <entity::Entity M>
boost::asio::awaitable<std::optional<Shared<M>>> BaseDao<M>::find_by_id(std::string id) {
    if (cache_all()) co_return cache_map().get(id);
    auto db = get_conn();
    co_return co_await db::offload([&]() -> std::optional<Row> {
        auto row = db->with([&](db::Connection& c) { return Table::select_by_id(c, id); });
        if (!row) return std::nullopt;
        entity::decrypt_sensitive(*row);
        return Row(std::move(*row));
    });
}

template <entity::Entity M>
std::shared_ptr<const std::string> BaseDao<M>::cached_rows_json(std::string_view skip) const {
    auto& map = cache_map();
    std::shared_ptr<const RowsText> kept;
    {
        std::lock_guard lock(rows_text_mutex_);
        kept = rows_text_;
    }
    if (kept && kept->skip == skip && kept->generation == map.generation()) {
        bool fresh = true;
        for (std::size_t i = 0; fresh && i < kept->rows.size(); ++i) fresh = kept->rows[i].version() == kept->versions[i];
        if (fresh) return std::shared_ptr<const std::string>(kept, &kept->text);
    }
    auto made = std::make_shared<RowsText>();
    made->skip = std::string(skip);
    // Read before the walk: a change during it leaves this text stale, never wrong.
    made->generation = map.generation();
    map.for_each([&](const std::string& key, const Row& row) {
        if (skip.empty() || key != skip) made->rows.push_back(row);
    });
    json::TextWriter w(made->text);
    w.begin_array();
    made->versions.reserve(made->rows.size());
    for (const auto& row : made->rows) {
        made->versions.push_back(row.version());
        row.write_json(w);
    }
    w.end_array();
    {
        std::lock_guard lock(rows_text_mutex_);
        rows_text_ = made;
    }
    return std::shared_ptr<const std::string>(made, &made->text);
}

template <entity::Entity M>
M BaseDao<M>::sealed_for_insert(M row) {
    if (!entity::get_id(row)) entity::set_id(row, id_factory::uuid());
    entity::encrypt_sensitive(row);
    return row;
}

template <entity::Entity M>
M BaseDao<M>::sealed_for_update(M row) {
    if (!entity::get_id(row)) throw Error("update requires non-empty id");
    entity::encrypt_sensitive(row);
    return row;
}

template <entity::Entity M>
M BaseDao<M>::insert_in(db::Connection& c, const M& sealed) const {
    // The read-back and its decryption belong to the transaction: when
    // either fails, the insert is undone and the cache is untouched.
    M back = Table::insert(c, sealed);
    entity::decrypt_sensitive(back);
    if (cache_all() && !entity::get_id(back)) throw Error("insert got model with empty id");
    return back;
}

template <entity::Entity M>
M BaseDao<M>::update_in(db::Connection& c, const M& sealed) const {
    M back = Table::update(c, sealed);
    entity::decrypt_sensitive(back);
    return back;
}

template <entity::Entity M>
Shared<M> BaseDao<M>::cache_inserted(M stored) const {
    std::string key = stored.id;
    Row handle(std::move(stored));
    if (cache_all()) cache_map().put(std::move(key), handle);
    return handle;
}

template <entity::Entity M>
std::optional<Shared<M>> BaseDao<M>::cache_updated(M& stored) const {
    if (!cache_all()) return Row(std::move(stored));
    auto id = entity::get_id(stored);
    if (!id) throw Error("update got model with empty id");
    std::optional<Row> result;
    cache_map().with(*id, [&](const Row& cached) {
        auto current = cached.write();
        // Fields held in memory only (the settings' account-supplied
        // values) are not in the table: the write must not wipe them.
        entity::for_each_field<M>([&](auto d, auto I) {
            if constexpr (entity::opts_of<M, decltype(I)::value>.memory) stored.*d.pointer = (*current).*d.pointer;
        });
        *current = std::move(stored);
        result = cached;
    });
    // Indexes built over the cache may key on any field of the row.
    if (result) cache_map().touch();
    return result;
}

template <entity::Entity M>
boost::asio::awaitable<Shared<M>> BaseDao<M>::insert(M row) {
    row = sealed_for_insert(std::move(row));
    auto db = get_conn();
    co_return co_await write_short([&] {
        M stored = db->with([&](db::Connection& c) {
            db::Transaction tx(c);
            M back = insert_in(c, row);
            tx.commit();
            return back;
        });
        return cache_inserted(std::move(stored));
    });
}

template <entity::Entity M>
boost::asio::awaitable<std::vector<Shared<M>>> BaseDao<M>::insert_batch(std::vector<M> rows) {
    if (rows.empty()) co_return std::vector<Row>{};
    for (auto& row : rows) row = sealed_for_insert(std::move(row));
    auto db = get_conn();
    auto batch = [&] {
        db->with([&](db::Connection& c) {
            db::Transaction tx(c);
            Table::insert_many(c, rows);
            for (auto& row : rows) entity::decrypt_sensitive(row);
            tx.commit();
        });
        std::vector<Row> out;
        out.reserve(rows.size());
        for (auto& row : rows) out.push_back(cache_inserted(std::move(row)));
        return out;
    };
    if (rows.size() <= kShortBatch) co_return co_await write_short(batch);
    co_return co_await write(batch);
}

template <entity::Entity M>
boost::asio::awaitable<Shared<M>> BaseDao<M>::update(M row) {
    auto db = get_conn();
    row = sealed_for_update(std::move(row));
    co_return co_await write_short([&]() -> Row {
        M stored = db->with([&](db::Connection& c) {
            db::Transaction tx(c);
            M back = update_in(c, row);
            tx.commit();
            return back;
        });
        const std::string id = stored.id;
        auto result = cache_updated(stored);
        if (!result) throw Error("update target not found in cache for id: " + id);
        return *result;
    });
}

template <entity::Entity M>
boost::asio::awaitable<std::uint64_t> BaseDao<M>::delete_by_id(std::string id) {
    auto db = get_conn();
    co_return co_await write_short([&] {
        auto count = db->with([&](db::Connection& c) { return Table::delete_by_id(c, id); });
        if (cache_all()) cache_map().remove(id);
        return count;
    });
}

template <entity::Entity M>
boost::asio::awaitable<void> BaseDao<M>::create_index(std::string index, std::string column) {
    if (made(Table::create_index_sql(index, column))) co_return;
    auto db = get_conn();
    co_await db::offload([&] {
        db->with([&](db::Connection& c) { c.exec(Table::create_index_sql(index, column)); });
    });
}

}  // namespace velmora
