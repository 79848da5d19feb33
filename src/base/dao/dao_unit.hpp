// Writes of many rows, in one or several tables, in one transaction (a
// device's cascade delete, a cloud import): every table's write lock is held
// across the transaction and the cache changes that follow its commit, so a
// failure leaves every table and cache as it was, and no other write of those
// tables interleaves.
#pragma once

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/dao/dao_base.hpp"

namespace velmora::dao_unit {

// One table's part of a unit: its statements, and its cache change once the
// whole unit has committed.
struct Step {
    std::shared_ptr<std::mutex> lock;
    std::function<void(db::Connection&)> write;
    std::function<void()> after_commit;
    // Whether it may touch many rows (a delete by a column) or write many
    // bytes (kShortBytes): a unit with such a step always runs on the
    // blocking pool.
    bool bulk = false;
};

// A unit of at most this many steps, none of them bulk, is a short write
// (db/offload.hpp).
inline constexpr std::size_t kShortSteps = 8;
// A write of more bytes than this (a long chat's memory, a big item) is not
// short: copying it into the log takes longer than the hand-off to the
// blocking pool saves, and it would hold up the asking thread's other work.
inline constexpr std::size_t kShortBytes = 64 * 1024;

// Binds every column of `row` to `st`, but its JSON column `column` from
// `text`, the column's text made once before the write (so its size is
// known); `text` must outlive the statement's run.
template <class Table, class M>
void bind_row_with_text(db::Statement& st, const M& row, std::string_view column, const std::string& text) {
    const auto& cols = Table::columns();
    const int at = static_cast<int>(std::find(cols.begin(), cols.end(), column) - cols.begin()) + 1;
    Table::bind_row(st, row);
    st.bind_borrowed(at, text);
}

inline bool short_unit(std::span<const Step> steps) {
    return steps.size() <= kShortSteps &&
           std::none_of(steps.begin(), steps.end(), [](const Step& s) { return s.bulk; });
}

// Runs the steps in order inside one transaction on `db`.
inline boost::asio::awaitable<void> run(db::DbConn db, std::vector<Step> steps) {
    if (steps.empty()) co_return;
    std::vector<std::mutex*> locks;
    for (const auto& s : steps) locks.push_back(s.lock.get());
    auto unit = [&] {
        db->with([&](db::Connection& c) {
            db::Transaction tx(c);
            for (auto& s : steps) s.write(c);
            tx.commit();
        });
        for (auto& s : steps) s.after_commit();
    };
    co_await db::write_under(db, std::move(locks), short_unit(steps), unit);
}

// Runs the steps in order in one transaction, each under a savepoint of its
// own: the first that fails is undone alone and ends the unit; the ones
// before it are committed and their caches changed, as separate writes
// would leave them, with one commit. How many were kept, and the failure.
struct Kept {
    std::size_t steps = 0;
    std::exception_ptr error;
};
inline boost::asio::awaitable<Kept> run_keeping(db::DbConn db, std::vector<Step> steps) {
    auto parts = std::make_shared<std::vector<Step>>(std::move(steps));
    auto kept = std::make_shared<Kept>();
    std::vector<Step> unit;
    // Each part's table lock is held by the unit; one step runs them all.
    for (const auto& part : *parts) unit.push_back({part.lock, [](db::Connection&) {}, [] {}, part.bulk});
    unit.push_back({parts->front().lock,
                    [parts, kept](db::Connection& c) {
                        for (auto& part : *parts) {
                            c.exec("SAVEPOINT part");
                            try {
                                part.write(c);
                            } catch (...) {
                                kept->error = std::current_exception();
                                try {
                                    c.exec("ROLLBACK TO part");
                                    c.exec("RELEASE part");
                                } catch (...) {
                                    // SQLite undid the whole transaction with the failure: nothing is kept.
                                    std::rethrow_exception(kept->error);
                                }
                                return;
                            }
                            c.exec("RELEASE part");
                            ++kept->steps;
                        }
                    },
                    [parts, kept] {
                        for (std::size_t i = 0; i < kept->steps; ++i) (*parts)[i].after_commit();
                    }});
    std::exception_ptr whole;
    try {
        co_await run(std::move(db), std::move(unit));
    } catch (...) {
        whole = std::current_exception();
    }
    if (whole) co_return Kept{0, whole};
    co_return *kept;
}

// The generic DAO's single-row writes as steps. The row is sealed here, so a
// row that cannot be encrypted fails before anything runs; the DAO must
// outlive the unit.
template <class Dao, class M = typename Dao::Model>
Step insert_row(const Dao& dao, M row) {
    auto stored = std::make_shared<M>();
    return Step{dao.write_lock(),
                [&dao, stored, sealed = Dao::sealed_for_insert(std::move(row))](db::Connection& c) {
                    *stored = dao.insert_in(c, sealed);
                },
                [&dao, stored] { dao.cache_inserted(std::move(*stored)); }};
}

// `written`, when given, gets the row as the table gave it back.
template <class Dao, class M = typename Dao::Model>
Step update_row(const Dao& dao, M row, std::shared_ptr<M> written = nullptr) {
    auto stored = std::make_shared<M>();
    return Step{dao.write_lock(),
                [&dao, stored, written, sealed = Dao::sealed_for_update(std::move(row))](db::Connection& c) {
                    *stored = dao.update_in(c, sealed);
                    if (written) *written = *stored;
                },
                [&dao, stored] {
                    // The table holds the row now, so the cache must too.
                    if (!dao.cache_updated(*stored)) dao.cache_inserted(std::move(*stored));
                }};
}

template <class Dao>
Step delete_row(const Dao& dao, std::string id) {
    using Table = typename Dao::Table;
    return Step{dao.write_lock(), [id](db::Connection& c) { Table::delete_by_id(c, id); },
                [&dao, id] {
                    if (dao.cache_all()) dao.cache_map().remove(id);
                }};
}

// Deletes the rows whose text column `column` (the field `field`) equals
// `value`, and evicts the same rows from the DAO's cache after the commit.
template <class Dao, class M = typename Dao::Model>
Step delete_where(const Dao& dao, std::string_view column, std::string M::*field, std::string value) {
    std::string sql = "DELETE FROM " + db::quote_ident(M::table) + " WHERE " + db::quote_ident(column) + " = ?1";
    auto* cache = &dao.cache_map();
    return Step{
        dao.write_lock(),
        [sql = std::move(sql), value](db::Connection& c) {
            auto st = c.prepare(sql);
            st.bind(1, value);
            while (st.step()) {
            }
        },
        [cache, field, value] {
            // Ids first, removals after: no row lock is held while the map changes.
            std::vector<std::string> ids;
            cache->for_each([&](const std::string& id, const Shared<M>& row) {
                if ((*row.read()).*field == value) ids.push_back(id);
            });
            for (const auto& id : ids) cache->remove(id);
        },
        true};
}

// The rows of one device in a table with a `device_id` column.
template <class Dao>
Step delete_by_device_id(const Dao& dao, std::string device_id) {
    return delete_where(dao, "device_id", &Dao::Model::device_id, std::move(device_id));
}

// The DAO form of a device's cascade step: one table, committed on its own.
template <class Dao>
boost::asio::awaitable<void> delete_by_device_id_now(const Dao& dao, std::string device_id) {
    std::vector<Step> steps;
    steps.push_back(delete_by_device_id(dao, std::move(device_id)));
    co_await run(dao.get_conn(), std::move(steps));
}

}  // namespace velmora::dao_unit
