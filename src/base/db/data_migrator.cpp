/*
 * Brings the open database to the schema declared to DataConnFactory and stamps the version in its
 * user_version. A database with no table gets the whole schema in one transaction; one with tables
 * first runs the steps above its stored version, then creates the tables and indexes it still
 * lacks. A file just written from the image only has its stamp written again. The factory must be
 * open and the statements declared before start runs; what was created goes back to it through
 * schema_made.
 */
#include "base/db/data_migrator.hpp"

#include <spdlog/spdlog.h>

#include <climits>
#include <initializer_list>
#include <iterator>

#include "base/db/data_conn_factory.hpp"
#include "base/db/offload.hpp"
#include "base/system/app_registry.hpp"

namespace velmora {

namespace {

// Kept in ascending order: migrate_steps runs them as they stand and stamps each number, so a
// lower one placed after a higher one would be skipped or move the stamp back. A new step goes at
// the end, together with a raised kCurrentVersion.
constexpr MigrationStep kSteps[] = {
    {1, "ALTER TABLE config ADD COLUMN job_heartbeat_at bigint NOT NULL DEFAULT 0"},
    {2, "ALTER TABLE ai_provide ADD COLUMN vision boolean NOT NULL DEFAULT 0"},
    {3, "ALTER TABLE config ADD COLUMN vision_use_cloud boolean NOT NULL DEFAULT 1"},
    {4, "ALTER TABLE config ADD COLUMN vision_local_ai_provide_id varchar"},
    {5, "ALTER TABLE config ADD COLUMN image_gen_use_cloud boolean NOT NULL DEFAULT 1"},
    {6, "ALTER TABLE config ADD COLUMN image_gen_local_ai_provide_id varchar"},
    {7, "ALTER TABLE config ADD COLUMN embedding_use_cloud boolean NOT NULL DEFAULT 1"},
    {8, "ALTER TABLE config ADD COLUMN embedding_local_ai_provide_id varchar"},
    {9, "ALTER TABLE config ADD COLUMN embedding_local_dim integer"},
    {10, "ALTER TABLE config ADD COLUMN assist_use_cloud boolean NOT NULL DEFAULT 1"},
    {11, "ALTER TABLE config ADD COLUMN assist_local_ai_provide_id varchar"},
    {12, "ALTER TABLE config ADD COLUMN web_fetch_trusted_hosts varchar"},
    {13, "ALTER TABLE config ADD COLUMN confirm_prefix_skip_tokens varchar"},
    {14, "ALTER TABLE config ADD COLUMN confirm_prefix_tools varchar"},
    {15, "ALTER TABLE config ADD COLUMN audit_policy text"},
    {16, "ALTER TABLE config ADD COLUMN index_include_tests boolean NOT NULL DEFAULT 0"},
    {17, "ALTER TABLE config ADD COLUMN index_ignore varchar"},
    {18, "ALTER TABLE config ADD COLUMN index_dirs varchar"},
    {19, "ALTER TABLE config ADD COLUMN client_device_id varchar"},
    {20, "ALTER TABLE config ADD COLUMN shell_cpu_percent smallint NOT NULL DEFAULT 0"},
    {21, "ALTER TABLE config ADD COLUMN open_here_enabled boolean NOT NULL DEFAULT 1"},
    {22, "ALTER TABLE config ADD COLUMN job_alert_retention_days integer NOT NULL DEFAULT 90"},
    {23, "ALTER TABLE config ADD COLUMN job_alert_retention_rows bigint NOT NULL DEFAULT 100000"},
    {24, "ALTER TABLE ai_mcp_server ADD COLUMN user_saved_at bigint", true},
};
static_assert(std::size(kSteps) > 0 && kSteps[std::size(kSteps) - 1].version == DataMigrator::kCurrentVersion,
              "a new database is marked with the version of the last step");

// Reads one integer from the first row of `sql`, with `args` bound in order from ?1. No row, no
// such column, a NULL or a value beyond 32 bits throws, so a caller never takes a missing answer
// for 0.
int read_int(db::Connection& conn, const std::string& sql, std::string_view column,
             std::initializer_list<std::string_view> args = {}) {
    std::optional<db::Statement> st;
    bool has_row = false;
    try {
        st.emplace(conn.prepare(sql));
        int index = 0;
        for (auto arg : args) st->bind(++index, arg);
        has_row = st->step();
    } catch (const std::exception& e) {
        throw Error("failed to execute " + sql, e);
    }
    if (!has_row) throw Error(sql + " returned no rows");
    for (int i = 0; i < st->column_count(); ++i) {
        if (st->column_name(i) != column) continue;
        auto v = st->column_int(i);
        if (st->column_type(i) != db::ColumnType::Integer || v < INT32_MIN || v > INT32_MAX)
            throw Error("column `" + std::string(column) + "` is not an i32");
        return static_cast<int>(v);
    }
    throw Error("no column found with name " + std::string(column));
}

void set_version(db::Connection& conn, int version) {
    try {
        conn.exec("PRAGMA user_version = " + std::to_string(version));
    } catch (const std::exception& e) {
        throw Error("failed to write database version " + std::to_string(version), e);
    }
}

void log_new_database() { spdlog::info("[migrate] 新库, 建表直接按当前实体定义走, 标记版本 {}", DataMigrator::kCurrentVersion); }

// Opens no transaction of its own: the caller holds one, so a statement that throws undoes those
// before it. The order matters, since an index needs its table first.
void create_schema(db::Connection& conn, std::span<const std::string> schema) {
    for (auto& sql : schema) {
        try {
            conn.exec(sql);
        } catch (const std::exception& e) {
            throw Error("failed to create the schema: " + sql, e);
        }
    }
}

}  // namespace

std::span<const MigrationStep> DataMigrator::steps() { return kSteps; }

// "ALTER TABLE config ADD COLUMN index_dirs varchar" gives config and index_dirs. Both are views
// into `sql`, which must outlive them. The keywords must match in case and spacing; other
// statements give nullopt, and migrate_steps then runs them without looking for the column first.
std::optional<std::pair<std::string_view, std::string_view>> DataMigrator::add_column(std::string_view sql) {
    constexpr std::string_view prefix = "ALTER TABLE ";
    constexpr std::string_view marker = " ADD COLUMN ";
    if (!sql.starts_with(prefix)) return std::nullopt;
    auto rest = sql.substr(prefix.size());
    auto at = rest.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    auto table = rest.substr(0, at);
    auto after = rest.substr(at + marker.size());
    auto begin = after.find_first_not_of(" \t\r\n");
    if (begin == std::string_view::npos) return std::nullopt;
    after = after.substr(begin);
    auto column = after.substr(0, after.find_first_of(" \t\r\n"));
    return std::pair{table, column};
}

bool DataMigrator::run_migrations(db::Connection& conn, std::span<const MigrationStep> steps,
                                  std::span<const std::string> schema) {
    int tables = read_int(conn, "SELECT COUNT(*) AS total FROM sqlite_master WHERE type = 'table'", "total");
    // The version cannot tell a new file from an old one never stamped, as both read 0; the table
    // count can.
    if (tables == 0) {
        // One commit for every table, not one each: the schema lands whole or not at all.
        db::UnsyncedCommits unsynced(conn);
        db::Transaction tx(conn);
        create_schema(conn, schema);
        set_version(conn, kCurrentVersion);
        tx.commit();
        log_new_database();
        return true;
    }
    int stored = read_int(conn, "PRAGMA user_version", "user_version");
    // The steps go first, since a declared index may cover a column that one of them adds. A file
    // stamped with a higher version runs none and keeps its stamp.
    if (stored < kCurrentVersion) migrate_steps(conn, steps, stored);
    // Tables added since the file was made; on a current file nothing is written.
    db::Transaction tx(conn);
    // IF NOT EXISTS leaves a table already there as it is, so a new column in an old table needs a
    // step of its own.
    create_schema(conn, schema);
    tx.commit();
    return false;
}

void DataMigrator::migrate_steps(db::Connection& conn, std::span<const MigrationStep> steps, int stored) {
    spdlog::info("[migrate] 旧库版本 {}, 目标版本 {}", stored, kCurrentVersion);
    for (auto& step : steps) {
        // With 22 stored, steps 1 to 22 are passed over, then 23 and 24 run. If 24 throws, the
        // file stays at 23 and the next start tries 24 again.
        if (step.version <= stored) continue;
        // One transaction per step: a failed step leaves the file at the last stamped version.
        db::Transaction tx(conn);
        bool done = false;
        // The step has nothing to alter when the column is already there, or when a later_table
        // step finds no table: create_schema makes that table afterwards. Without later_table, a
        // missing table counts no column either, so the ALTER runs, fails and stops the migration.
        if (auto target = add_column(step.sql)) {
            // Bound, not spliced: the names come from our own statements, but stay values.
            done = (step.later_table &&
                    read_int(conn, "SELECT COUNT(*) AS total FROM sqlite_master WHERE type = 'table' AND name = ?1",
                             "total", {target->first}) == 0) ||
                   read_int(conn, "SELECT COUNT(*) AS total FROM pragma_table_info(?1) WHERE name = ?2", "total",
                            {target->first, target->second}) > 0;
        }
        if (!done) {
            try {
                conn.exec(step.sql);
            } catch (const std::exception& e) {
                throw Error("migration to version " + std::to_string(step.version) + " failed: " + std::string(step.sql), e);
            }
        }
        // Stamped even when the ALTER was passed over, or the step would come up again at the next
        // start.
        set_version(conn, step.version);
        tx.commit();
        spdlog::info("[migrate] 已升到版本 {}", step.version);
    }
}

boost::asio::awaitable<void> DataMigrator::start() {
    auto db = factory_->conn();
    try {
        auto schema = factory_->schema();
        // True only if the image holds exactly these statements; otherwise run_migrations does the
        // work.
        if (factory_->made_from_image(schema)) {
            // The image is what run_migrations makes of a new file, made by it
            // at build time. The log's first commit writes the log's header
            // and syncs it; stamping the version again makes that commit here,
            // unsynced as run_migrations' own.
            co_await db::offload([&] {
                db->with([](db::Connection& conn) {
                    db::UnsyncedCommits unsynced(conn);
                    set_version(conn, kCurrentVersion);
                });
            });
            log_new_database();
            factory_->schema_made(std::move(schema), true);
            co_return;
        }
        bool from_nothing =
            co_await db::offload([&] { return db->with([&](db::Connection& conn) { return run_migrations(conn, steps(), schema); }); });
        // The work above borrows `schema` by reference and is over once awaited, so only now may
        // it be moved.
        factory_->schema_made(std::move(schema), from_nothing);
    } catch (const FatalError&) {
        // Passed on as it is, so that its message is not wrapped in the one below.
        throw;
    } catch (const std::exception& e) {
        fatal("database migration failed, refusing to start with an incomplete schema: " + detailed(e));
    }
}

VELMORA_COMPONENT(DataMigrator, 101, [](AppRegistry& app) {
    return std::make_shared<DataMigrator>(app.require<DataConnFactory>());
});

}  // namespace velmora
