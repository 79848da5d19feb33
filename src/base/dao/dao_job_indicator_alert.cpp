#include "base/dao/dao_job_indicator_alert.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include <spdlog/spdlog.h>

#include "base/dao/dao_component.hpp"

namespace velmora {

template class BaseDao<entity::job_indicator_alert::Model>;

namespace {
using Model = entity::job_indicator_alert::Model;
using Table = db::Table<Model>;

std::vector<Shared<Model>> read_rows(db::Statement& st) {
    std::vector<Shared<Model>> out;
    while (st.step()) out.emplace_back(Table::read_row(st));
    return out;
}

// The two lists, the firing load and the pruning read by these; the pair's
// index also serves the cascade delete of a job device.
constexpr const char* kIndexes[] = {
    R"(CREATE INDEX IF NOT EXISTS "idx_job_indicator_alert_alert_at" ON "job_indicator_alert" ("alert_at"))",
    R"(CREATE INDEX IF NOT EXISTS "idx_job_indicator_alert_pair" ON "job_indicator_alert" )"
    R"(("job_device_id", "job_indicator_id", "alert_at"))",
    R"(CREATE INDEX IF NOT EXISTS "idx_job_indicator_alert_status" ON "job_indicator_alert" ("status"))",
};
}  // namespace

JobIndicatorAlertDao::JobIndicatorAlertDao(std::shared_ptr<DataConnFactory> factory) : BaseDao(std::move(factory)) {
    for (auto* sql : kIndexes) declare_schema(sql);
}

JobIndicatorAlertDao::Task<void> JobIndicatorAlertDao::start() {
    bool all_made = made(Table::create_sql());
    for (auto* sql : kIndexes) all_made = all_made && made(sql);
    if (all_made && made_empty()) co_return;
    if (!all_made) {
        auto db = get_conn();
        co_await db::offload([&] {
            db->with([](db::Connection& c) {
                Table::create(c);
                for (auto* sql : kIndexes) c.exec(sql);
            });
        });
    }
    co_await load();
}

template <class F>
auto JobIndicatorAlertDao::locked(F&& f) const {
    return db::offload([this, f = std::forward<F>(f)]() mutable {
        std::lock_guard lock(*write_lock());
        return f();
    });
}

JobIndicatorAlertDao::Row JobIndicatorAlertDao::keep(Model stored) const {
    auto& cache = cache_map();
    const std::string id = stored.id;
    if (stored.status != 1) {
        cache.remove(id);
        return Row(std::move(stored));
    }
    // A cached handle is updated in place, so every holder sees the write.
    std::optional<Row> kept;
    cache.with(id, [&](const Row& cached) {
        *cached.write() = stored;
        kept = cached;
    });
    if (kept) {
        cache.touch();
        return *kept;
    }
    Row handle(std::move(stored));
    cache.put(id, handle);
    return handle;
}

JobIndicatorAlertDao::Task<void> JobIndicatorAlertDao::load() {
    auto db = get_conn();
    co_await locked([&] {
        auto rows = db->with([](db::Connection& c) {
            auto st = c.cached(Table::select_sql() + R"( WHERE "status" = 1)");
            std::vector<Model> out;
            while (st->step()) out.push_back(Table::read_row(*st));
            return out;
        });
        auto& cache = cache_map();
        cache.clear();
        for (auto& row : rows) {
            std::string id = row.id;
            cache.put(std::move(id), Row(std::move(row)));
        }
    });
}

JobIndicatorAlertDao::Task<JobIndicatorAlertDao::Row> JobIndicatorAlertDao::insert(Model row) {
    co_return co_await insert(std::move(row), {});
}

JobIndicatorAlertDao::Task<JobIndicatorAlertDao::Row> JobIndicatorAlertDao::insert(
    Model row, std::function<void(const Model&)> committed) {
    row = sealed_for_insert(std::move(row));
    auto db = get_conn();
    co_return co_await locked([&] {
        Model stored = db->with([&](db::Connection& c) {
            db::Transaction tx(c);
            Model back = insert_in(c, row);
            tx.commit();
            return back;
        });
        Row kept = keep(std::move(stored));
        if (committed) {
            // The write has succeeded: a caller told otherwise would store the row again.
            try {
                committed(kept.get());
            } catch (const std::exception& e) {
                spdlog::error("[db] job_indicator_alert id={} after its insert: {}", kept.read()->id, e.what());
            }
        }
        return kept;
    });
}

JobIndicatorAlertDao::Task<std::vector<JobIndicatorAlertDao::Row>> JobIndicatorAlertDao::insert_batch(
    std::vector<Model> rows) {
    if (rows.empty()) co_return std::vector<Row>{};
    for (auto& row : rows) row = sealed_for_insert(std::move(row));
    auto db = get_conn();
    co_return co_await locked([&] {
        db->with([&](db::Connection& c) {
            db::Transaction tx(c);
            Table::insert_many(c, rows);
            tx.commit();
        });
        std::vector<Row> out;
        out.reserve(rows.size());
        for (auto& row : rows) out.push_back(keep(std::move(row)));
        return out;
    });
}

JobIndicatorAlertDao::Task<JobIndicatorAlertDao::Row> JobIndicatorAlertDao::update(Model row) {
    row = sealed_for_update(std::move(row));
    auto db = get_conn();
    co_return co_await locked([&] {
        Model stored = db->with([&](db::Connection& c) {
            db::Transaction tx(c);
            Model back = update_in(c, row);
            tx.commit();
            return back;
        });
        return keep(std::move(stored));
    });
}

JobIndicatorAlertDao::Task<std::vector<JobIndicatorAlertDao::Row>> JobIndicatorAlertDao::update_batch(
    std::vector<Model> rows) {
    if (rows.empty()) co_return std::vector<Row>{};
    for (auto& row : rows) row = sealed_for_update(std::move(row));
    auto db = get_conn();
    co_return co_await locked([&] {
        auto stored = db->with([&](db::Connection& c) {
            db::Transaction tx(c);
            std::vector<Model> back;
            back.reserve(rows.size());
            for (const auto& row : rows) back.push_back(update_in(c, row));
            tx.commit();
            return back;
        });
        std::vector<Row> out;
        out.reserve(stored.size());
        for (auto& row : stored) out.push_back(keep(std::move(row)));
        return out;
    });
}

dao_unit::Step JobIndicatorAlertDao::update_step(Model row) const {
    auto stored = std::make_shared<Model>();
    return dao_unit::Step{write_lock(),
                          [this, stored, sealed = sealed_for_update(std::move(row))](db::Connection& c) {
                              *stored = update_in(c, sealed);
                          },
                          [this, stored] { keep(std::move(*stored)); }};
}

JobIndicatorAlertDao::Task<std::uint64_t> JobIndicatorAlertDao::delete_by_id(std::string id) {
    std::vector<std::string> ids{std::move(id)};
    co_return co_await delete_ids(std::move(ids));
}

JobIndicatorAlertDao::Task<std::uint64_t> JobIndicatorAlertDao::delete_ids(std::vector<std::string> ids) {
    if (ids.empty()) co_return 0;
    auto db = get_conn();
    co_return co_await locked([&] {
        std::uint64_t deleted = db->with([&](db::Connection& c) {
            db::Transaction tx(c);
            std::uint64_t n = 0;
            for (const auto& id : ids) n += Table::delete_by_id(c, id);
            tx.commit();
            return n;
        });
        for (const auto& id : ids) cache_map().remove(id);
        return deleted;
    });
}

JobIndicatorAlertDao::Task<std::vector<JobIndicatorAlertDao::Row>> JobIndicatorAlertDao::find_recent(std::uint64_t limit) {
    if (limit == 0) co_return std::vector<Row>{};
    auto db = get_conn();
    const auto n = static_cast<std::int64_t>(std::min<std::uint64_t>(limit, std::numeric_limits<std::int64_t>::max()));
    co_return co_await db::offload([&] {
        return db->with([&](db::Connection& c) {
            auto st = c.cached(Table::select_sql() + R"( ORDER BY "alert_at" DESC, rowid DESC LIMIT ?1)");
            st->bind(1, n);
            return read_rows(*st);
        });
    });
}

JobIndicatorAlertDao::Task<std::vector<JobIndicatorAlertDao::Row>> JobIndicatorAlertDao::find_by_pair(
    std::string job_device_id, std::string job_indicator_id) {
    auto db = get_conn();
    co_return co_await db::offload([&] {
        return db->with([&](db::Connection& c) {
            auto st = c.cached(Table::select_sql() +
                               R"( WHERE "job_device_id" = ?1 AND "job_indicator_id" = ?2 ORDER BY "alert_at" DESC, rowid DESC)");
            st->bind(1, job_device_id);
            st->bind(2, job_indicator_id);
            return read_rows(*st);
        });
    });
}

std::vector<JobIndicatorAlertDao::Row> JobIndicatorAlertDao::find_firing() const { return cache_map().values(); }

std::set<std::string, std::less<>> JobIndicatorAlertDao::job_device_ids() const {
    return get_conn()->with([](db::Connection& c) {
        std::set<std::string, std::less<>> out;
        auto st = c.cached(R"(SELECT DISTINCT "job_device_id" FROM "job_indicator_alert")");
        while (st->step()) out.emplace(st->column_text(0));
        return out;
    });
}

JobIndicatorAlertDao::Task<std::uint64_t> JobIndicatorAlertDao::prune(std::int64_t before_ms, std::uint64_t keep_rows,
                                                                      std::uint64_t batch) {
    auto db = get_conn();
    co_return co_await locked([&] {
        return db->with([&](db::Connection& c) -> std::uint64_t {
            // Rows older than the newest `keep_rows` go too: the bound is
            // the later of the two.
            std::int64_t bound = before_ms;
            {
                auto st = c.cached(R"(SELECT "alert_at" FROM "job_indicator_alert" ORDER BY "alert_at" DESC LIMIT 1 OFFSET ?1)");
                st->bind(1, static_cast<std::int64_t>(std::min<std::uint64_t>(keep_rows, std::numeric_limits<std::int64_t>::max())));
                if (st->step()) bound = std::max(bound, st->column_int(0) + 1);
            }
            // Open episodes stay whatever their age.
            auto st = c.cached(R"(DELETE FROM "job_indicator_alert" WHERE rowid IN (SELECT rowid FROM "job_indicator_alert" )"
                               R"(WHERE "alert_at" < ?1 AND "status" != 1 ORDER BY "alert_at" LIMIT ?2))");
            st->bind(1, bound);
            st->bind(2, static_cast<std::int64_t>(batch));
            while (st->step()) {
            }
            return static_cast<std::uint64_t>(c.changes());
        });
    });
}

VELMORA_DAO_COMPONENT(JobIndicatorAlertDao, 120);

}  // namespace velmora
