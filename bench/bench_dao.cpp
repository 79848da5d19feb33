// The generic DAO beside the raw sqlite3 C API doing the same work: cached
// reads of a 100,000-row table, single and batch inserts, and the start-up
// load of 100,000 rows. The raw side runs with one prepared statement, as
// the DAO's connections are set up; a single insert is committed on its own
// on both sides. The ratio of the two is the figure.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/dao/dao_device.hpp"
#include "base/db/data_conn_factory.hpp"
#include "core/crypto_util.hpp"
#include "core/id_factory.hpp"
#include "core/key_store.hpp"

namespace bench {

using velmora::DeviceDao;
using Device = velmora::entity::device::Model;

constexpr std::size_t kRows = 100000;
// The most rows of the device table that one statement can bind (7 columns).
constexpr std::size_t kBatch = velmora::db::kMaxVariables / 7;

// Drives one coroutine to its end on the calling thread: io.run() returns once no work is left. An
// exception from the task reaches only the completion handler, so it is kept there and thrown
// again here. Without that a failed DAO call would pass unnoticed and be timed as a success.
void run(boost::asio::awaitable<void> task) {
    boost::asio::io_context io;
    std::exception_ptr error;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { error = e; });
    io.run();
    if (error) std::rethrow_exception(error);
}

Device make_row(std::size_t i) {
    Device d;
    d.id = velmora::id_factory::uuid();
    d.name = "server-" + std::to_string(i);
    d.host = "10.0." + std::to_string(i / 250 % 250) + "." + std::to_string(i % 250);
    d.type = 1;
    d.os_type = 101;
    if (i % 2) d.profile = "rack " + std::to_string(i % 40);
    d.updated_at = 1700000000000 + static_cast<std::int64_t>(i);
    return d;
}

// A fresh data directory with the device table, through the DAO.
struct Db {
    std::filesystem::path dir;
    std::shared_ptr<velmora::DataConnFactory> factory;
    std::shared_ptr<DeviceDao> dao;

    // The order matters: the directory must exist before the factory opens a file in it, and the
    // DAO is initialized only on an opened factory. The static generator moves on with each
    // object, which gives every Db a directory name of its own.
    Db() {
        static std::mt19937_64 gen{std::random_device{}()};
        velmora::crypto_util::set_key_store(std::make_shared<velmora::MemoryKeyStore>());
        dir = std::filesystem::temp_directory_path() / ("velmora-bench-" + std::to_string(gen()));
        std::filesystem::create_directories(dir);
        factory = std::make_shared<velmora::DataConnFactory>([d = dir] { return d; });
        factory->open(file());
        dao = std::make_shared<DeviceDao>(factory);
        run(dao->init());
    }
    // The DAO and then the factory are let go before the directory is deleted, so that this object
    // no longer holds the database when its files are removed.
    ~Db() {
        dao.reset();
        factory.reset();
        std::filesystem::remove_all(dir);
    }
    std::filesystem::path file() const { return velmora::DataConnFactory::db_file(dir); }

    // Inserts n rows in batches of at most kBatch, the last one shorter if n is no multiple of it.
    // The inner loop advances done, which is both the row number and the outer loop's progress, so
    // ids[k] is the id of "server-k".
    std::vector<std::string> fill(std::size_t n) {
        std::vector<std::string> ids;
        for (std::size_t done = 0; done < n;) {
            std::vector<Device> batch;
            for (std::size_t i = 0; i < kBatch && done < n; ++i, ++done) batch.push_back(make_row(done));
            // The ids are copied first, because the next statement moves the batch away.
            for (auto& r : batch) ids.push_back(r.id);
            // The lambda's captures live in the temporary closure, not in the coroutine. They stay
            // valid because run() returns only after the coroutine has finished, within this same
            // statement.
            run([&]() -> boost::asio::awaitable<void> { co_await dao->insert_batch(std::move(batch)); }());
        }
        return ids;
    }
};

// The raw side: one connection, as the DAO's connections are set up.
class Raw {
public:
    // Expects a file whose table a Db has already created. The busy timeout lets a statement wait
    // up to 5 seconds for a lock held by another connection, such as one of the DAO's.
    explicit Raw(const std::filesystem::path& file) {
        sqlite3_open(file.c_str(), &db_);
        sqlite3_busy_timeout(db_, 5000);
        exec("PRAGMA journal_mode=WAL");
        exec("PRAGMA synchronous=NORMAL");
    }
    ~Raw() { sqlite3_close_v2(db_); }
    void exec(const char* sql) { sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }
    sqlite3_stmt* prepare(const char* sql) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db_, sql, -1, &st, nullptr);
        return st;
    }

private:
    sqlite3* db_ = nullptr;
};

// The text is fetched before its byte count, so that the count is that of the UTF-8 form. NULL
// becomes an empty string, so a caller that must tell the two apart checks the column type first.
std::string text(sqlite3_stmt* st, int i) {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st, i))) : std::string();
}

// Columns are read by position, from 0, so the SELECT lists and the RETURNING list must keep this
// order. The strings are copied out, and the row outlives the statement's next step or reset.
Device read_raw(sqlite3_stmt* st) {
    Device d;
    d.id = text(st, 0);
    d.name = text(st, 1);
    d.host = text(st, 2);
    d.type = static_cast<std::int8_t>(sqlite3_column_int64(st, 3));
    d.os_type = static_cast<std::int16_t>(sqlite3_column_int64(st, 4));
    if (sqlite3_column_type(st, 5) != SQLITE_NULL) d.profile = text(st, 5);
    d.updated_at = sqlite3_column_int64(st, 6);
    return d;
}

// Parameters count from 1, unlike the columns in read_raw. SQLITE_TRANSIENT makes SQLite copy the
// text, which raw_insert needs: its row is a temporary that is gone before the statement is
// stepped.
void bind_raw(sqlite3_stmt* st, const Device& d) {
    sqlite3_bind_text(st, 1, d.id.data(), static_cast<int>(d.id.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, d.name.data(), static_cast<int>(d.name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, d.host.data(), static_cast<int>(d.host.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 4, d.type);
    sqlite3_bind_int64(st, 5, d.os_type);
    // A reset keeps the old bindings, so the NULL must be bound explicitly; otherwise an even row
    // would take over the profile of the odd row before it.
    if (d.profile) sqlite3_bind_text(st, 6, d.profile->data(), static_cast<int>(d.profile->size()), SQLITE_TRANSIENT);
    else sqlite3_bind_null(st, 6);
    sqlite3_bind_int64(st, 7, d.updated_at);
}

constexpr const char* kSelect = "SELECT id, name, host, type, os_type, profile, updated_at FROM device";
constexpr const char* kSelectById =
    "SELECT id, name, host, type, os_type, profile, updated_at FROM device WHERE id = ?1 LIMIT 1";
constexpr const char* kInsert =
    "INSERT INTO device (id, name, host, type, os_type, profile, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kInsertReturning =
    "INSERT INTO device (id, name, host, type, os_type, profile, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?) "
    "RETURNING id, name, host, type, os_type, profile, updated_at";

// One filled table shared by the read benchmarks.
struct Filled {
    Db db;
    // Must stay below db: members are initialized in the order of declaration, and this one fills
    // the table through it.
    std::vector<std::string> ids = db.fill(kRows);
    static Filled& get() {
        static Filled f;
        return f;
    }
};

void dao_find_by_id_cached(benchmark::State& state) {
    auto& f = Filled::get();
    std::size_t i = 0;
    // The whole measuring loop runs inside one coroutine, so the cost of an io_context and a spawn
    // is not paid on each lookup.
    run([&]() -> boost::asio::awaitable<void> {
        for (auto _ : state) {
            auto row = co_await f.db.dao->find_by_id(f.ids[i++ % kRows]);
            benchmark::DoNotOptimize(row);
        }
    }());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(dao_find_by_id_cached);

void raw_find_by_id(benchmark::State& state) {
    auto& f = Filled::get();
    Raw raw(f.db.file());
    auto* st = raw.prepare(kSelectById);
    // One transaction spans all lookups, so none of them opens and closes a read transaction of
    // its own.
    raw.exec("BEGIN");
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& id = f.ids[i++ % kRows];
        // No copy is made here: the id belongs to the shared table's list, which outlives the
        // statement.
        sqlite3_bind_text(st, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
        if (sqlite3_step(st) == SQLITE_ROW) benchmark::DoNotOptimize(read_raw(st));
        // The step stopped at a row, and SQLite refuses new bindings on a statement until it is
        // reset.
        sqlite3_reset(st);
    }
    raw.exec("COMMIT");
    sqlite3_finalize(st);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(raw_find_by_id);

void dao_find_all_cached(benchmark::State& state) {
    auto& f = Filled::get();
    run([&]() -> boost::asio::awaitable<void> {
        for (auto _ : state) {
            auto rows = co_await f.db.dao->find_all();
            benchmark::DoNotOptimize(rows);
        }
    }());
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kRows));
}
BENCHMARK(dao_find_all_cached)->Unit(benchmark::kMillisecond)->UseRealTime();

void raw_select_all(benchmark::State& state) {
    auto& f = Filled::get();
    Raw raw(f.db.file());
    auto* st = raw.prepare(kSelect);
    for (auto _ : state) {
        raw.exec("BEGIN");
        std::vector<Device> rows;
        while (sqlite3_step(st) == SQLITE_ROW) rows.push_back(read_raw(st));
        sqlite3_reset(st);
        raw.exec("COMMIT");
        benchmark::DoNotOptimize(rows);
    }
    sqlite3_finalize(st);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kRows));
}
BENCHMARK(raw_select_all)->Unit(benchmark::kMillisecond)->UseRealTime();

// Start-up: the table read, decoded and put into the cache.
void dao_load(benchmark::State& state) {
    auto& f = Filled::get();
    // Each iteration loads the same filled table again and, unlike the cached reads, includes the
    // small cost of run() itself.
    for (auto _ : state) run(f.db.dao->load());
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kRows));
}
BENCHMARK(dao_load)->Unit(benchmark::kMillisecond)->UseRealTime();

void dao_insert(benchmark::State& state) {
    // A database of its own keeps these inserts out of the table that the read benchmarks share.
    Db db;
    std::size_t i = 0;
    run([&]() -> boost::asio::awaitable<void> {
        for (auto _ : state) co_await db.dao->insert(make_row(i++));
    }());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(dao_insert)->UseRealTime();

// The DAO's insert commits each row on its own and reads it back: so does
// its anchor, each row a transaction of its own, committed.
void raw_insert(benchmark::State& state) {
    Db db;
    Raw raw(db.file());
    auto* st = raw.prepare(kInsertReturning);
    std::size_t i = 0;
    for (auto _ : state) {
        raw.exec("BEGIN IMMEDIATE");
        bind_raw(st, make_row(i++));
        while (sqlite3_step(st) == SQLITE_ROW) benchmark::DoNotOptimize(read_raw(st));
        sqlite3_reset(st);
        raw.exec("COMMIT");
    }
    sqlite3_finalize(st);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(raw_insert)->UseRealTime();

void dao_insert_batch(benchmark::State& state) {
    Db db;
    std::size_t i = 0;
    run([&]() -> boost::asio::awaitable<void> {
        for (auto _ : state) {
            // Building the rows, with a uuid and several strings each, is kept out of the time.
            state.PauseTiming();
            std::vector<Device> batch;
            for (std::size_t k = 0; k < kBatch; ++k) batch.push_back(make_row(i++));
            state.ResumeTiming();
            co_await db.dao->insert_batch(std::move(batch));
        }
    }());
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kBatch));
}
// The fixed count bounds the growth of the table: it ends with 30 * kBatch rows on this side and
// on the raw one.
BENCHMARK(dao_insert_batch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

void raw_insert_batch(benchmark::State& state) {
    Db db;
    Raw raw(db.file());
    auto* st = raw.prepare(kInsert);
    std::size_t i = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<Device> batch;
        for (std::size_t k = 0; k < kBatch; ++k) batch.push_back(make_row(i++));
        state.ResumeTiming();
        // One transaction holds the batch, so its kBatch single-row inserts share one commit.
        raw.exec("BEGIN");
        for (auto& row : batch) {
            bind_raw(st, row);
            sqlite3_step(st);
            sqlite3_reset(st);
        }
        raw.exec("COMMIT");
    }
    sqlite3_finalize(st);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kBatch));
}
BENCHMARK(raw_insert_batch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

}  // namespace bench

BENCHMARK_MAIN();
