// One pass of the plan tick over 10,000 task rows (the read of every row,
// its copy under its read lock and the due test) beside the DAO's find_all
// plus the same copies alone. No row is due, so the pass starts nothing; the
// ratio of the two is the figure.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ai/flow/flow_plan_task.hpp"
#include "base/dao/dao_ai_plan_task.hpp"
#include "base/db/data_conn_factory.hpp"
#include "core/crypto_util.hpp"
#include "core/id_factory.hpp"
#include "core/key_store.hpp"
#include "core/time_util.hpp"

namespace bench {

using Task = velmora::entity::ai_plan_task::Model;

constexpr std::size_t kRows = 10000;

// Drives one coroutine to its end on a private io_context and blocks the caller meanwhile. The
// result goes into an optional, so T needs no default constructor, but it cannot be void.
template <class T>
T run(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    std::exception_ptr error;
    std::optional<T> out;
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); },
        [&](std::exception_ptr e) { error = e; });
    io.run();
    // An exception from the coroutine is kept by the completion handler and thrown again here.
    // This must come before the result is read, because the optional is empty in that case.
    if (error) std::rethrow_exception(error);
    return std::move(*out);
}

// A daily, an hourly and a once task in turn, none of them due.
Task make_row(std::size_t i) {
    Task t;
    t.id = velmora::id_factory::uuid();
    t.name = "task " + std::to_string(i);
    t.enabled = true;
    t.prompt = "check the disks of rack " + std::to_string(i % 40);
    t.ai_provide_id = "m";
    // Kinds repeat 1, 2, 3: row 0 gets 1, row 2 gets 3 and row 3 gets 1 again.
    t.schedule_kind = static_cast<std::int16_t>(1 + i % 3);
    t.cycle_day = 0;
    t.time_minute = 0;
    t.interval_hours = 24;
    t.weekdays = "1,2,3,4,5";
    // 86,400,000 ms is 24 hours ahead, far beyond the length of a benchmark run.
    t.once_at = velmora::time_util::now_millis() + 86'400'000;
    t.last_run_at = velmora::time_util::now_millis();
    t.updated_at = t.last_run_at;
    return t;
}

struct Db {
    std::filesystem::path dir;
    std::shared_ptr<velmora::DataConnFactory> factory;
    std::shared_ptr<velmora::AiPlanTaskDao> dao;

    Db() {
        // The random number in the directory name keeps runs at the same time out of each other's
        // database.
        static std::mt19937_64 gen{std::random_device{}()};
        velmora::crypto_util::set_key_store(std::make_shared<velmora::MemoryKeyStore>());
        dir = std::filesystem::temp_directory_path() / ("velmora-bench-" + std::to_string(gen()));
        std::filesystem::create_directories(dir);
        factory = std::make_shared<velmora::DataConnFactory>([d = dir] { return d; });
        factory->open(velmora::DataConnFactory::db_file(dir));
        dao = std::make_shared<velmora::AiPlanTaskDao>(factory);
        // The lambda object lives until the full expression ends, which is after run() returns, so
        // the captured this stays valid across every co_await. It returns a bool because run() has
        // to store a value.
        run([this]() -> boost::asio::awaitable<bool> {
            co_await dao->init();
            std::vector<Task> rows;
            for (std::size_t i = 0; i < kRows; ++i) rows.push_back(make_row(i));
            // Inserts 500 rows at a time, so 10,000 rows make 20 batches; std::min cuts the last
            // one short if kRows is not a multiple of 500.
            for (std::size_t at = 0; at < rows.size(); at += 500) {
                std::vector<Task> batch(rows.begin() + at, rows.begin() + std::min(rows.size(), at + 500));
                co_await dao->insert_batch(std::move(batch));
            }
            co_return true;
        }());
    }
    ~Db() {
        // The DAO and then the factory it was given are let go before the directory with the
        // database file is removed.
        dao.reset();
        factory.reset();
        std::filesystem::remove_all(dir);
    }
};

Db& db() {
    // Built on the first call, which both benchmarks make ahead of their timed loop, so filling
    // the table is not measured and both read the same rows.
    static Db instance;
    return instance;
}

void BM_PassOverTasks(benchmark::State& state) {
    velmora::FlowPlanTask::Parts parts;
    parts.tasks = db().dao;
    const velmora::FlowPlanTask flow(std::move(parts));
    for (auto _ : state) {
        auto due = run(flow.due_ids(velmora::time_util::now_millis()));
        // A due row would mean the pass no longer measures the idle case, so the benchmark reports
        // an error instead of a figure.
        if (!due.empty()) state.SkipWithError("a row is due");
        benchmark::DoNotOptimize(due);
    }
}

void BM_FindAllAndCopies(benchmark::State& state) {
    auto dao = db().dao;
    for (auto _ : state) {
        auto copies = run([dao]() -> boost::asio::awaitable<std::vector<Task>> {
            std::vector<Task> out;
            // Copies every row out, with no due test, which leaves that test and the pass's own
            // overhead as the difference between the two benchmarks.
            for (const auto& row : co_await dao->find_all()) out.push_back(row.get());
            co_return out;
        }());
        benchmark::DoNotOptimize(copies);
    }
}

BENCHMARK(BM_PassOverTasks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindAllAndCopies)->Unit(benchmark::kMillisecond);

}  // namespace bench

BENCHMARK_MAIN();
