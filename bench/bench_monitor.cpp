// Monitoring pipeline figures:
// - the transform "value * 8" compiled and run per sample, beside a native
//   parse-multiply-format of the same text (anchor);
// - start of the real program to "system ready" with 10,000 stored jobs,
//   beside the start on an empty data directory (anchor).
// The start-up runs use the program's fixed port: run under the port lock.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "collect/parser/parser_transform.hpp"
#include "program_run.hpp"

namespace {

namespace fs = std::filesystem;

// Holds two pairs of benchmarks, each a figure of the program beside its anchor. The first pair
// computes value * 8 on the same texts, once through the expression engine and once by hand. The
// second pair starts the real program on a data directory and takes the time until it reports
// ready, once with an empty database and once with one filled by SQL. Both start-up cases share
// one measuring loop, so only the content of the directory differs.
void BM_TransformValueTimes8(benchmark::State& state) {
    std::size_t n = 0;
    for (auto _ : state) {
        // The input cycles through 0 to 999. Making its text is inside the timed loop here and in
        // the anchor, so that cost is on both sides.
        auto out = velmora::parser_transform::transform("value * 8", std::to_string(n++ % 1000));
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_TransformValueTimes8);

// Anchor: the same arithmetic written by hand.
void BM_NativeParseTimes8(benchmark::State& state) {
    std::size_t n = 0;
    for (auto _ : state) {
        auto text = std::to_string(n++ % 1000);
        double d = 0;
        std::from_chars(text.data(), text.data() + text.size(), d);
        char buf[64];
        // For the text "12" this writes "96". The largest result is 999 * 8 = 7992, so the buffer
        // has ample room and the error code needs no check.
        auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d * 8, std::chars_format::fixed);
        std::string out(buf, p);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_NativeParseTimes8);

using velmora::bench::Run;
using velmora::bench::start;
using velmora::bench::stop;
using velmora::bench::wait_ready;

// Only forms the path; it creates nothing. The process id keeps runs apart, the tag keeps the two
// cases apart.
fs::path fresh_dir(const std::string& tag) {
    return fs::temp_directory_path() / ("velmora-bench-monitor-" + std::to_string(::getpid()) + "-" + tag);
}

void exec(sqlite3* db, const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::fprintf(stderr, "sql failed: %s\n", err ? err : "?");
        std::abort();
    }
}

// A data directory whose app.db holds 1,000 monitored devices with 10 TCP
// indicators each: 10,000 jobs (period 3600 s, probing a closed port).
fs::path seeded_dir() {
    auto dir = fresh_dir("seeded");
    // The program's first start creates the database and its tables, so the inserts below need no
    // schema of their own. It is stopped before the file is opened here, so two processes do not
    // write to it at once.
    auto run = start(dir);
    if (!wait_ready(run.out)) std::abort();
    stop(run);
    sqlite3* db = nullptr;
    sqlite3_open((dir / "app.db").c_str(), &db);
    // One transaction for all 11,011 inserts (1 + 10 + 1,000 + 10,000); without it SQLite would
    // commit each one by itself, which is far slower.
    exec(db, "BEGIN");
    exec(db, "INSERT INTO device (id, name, host, type, os_type, updated_at) VALUES ('bench', 'bench', '127.0.0.1', 1, 0, 0)");
    // The ten indicators ind0 to ind9 are stored once, and every device job below refers to the
    // same ten.
    for (int i = 0; i < 10; ++i) {
        exec(db, "INSERT INTO job_indicator (id, name, sort, enabled, protocol, arg, is_default, parser_type, parse_expr, "
                 "display_unit, alert_enabled, alert_ai_on, alert_rule_op, alert_threshold, transform_expr, "
                 "alert_sensitivity) VALUES ('ind" + std::to_string(i) + "', 'port', 0, 1, 6, "
                 "'{\"unit\":\"ms\",\"value\":\"1\",\"template\":{\"id\":\"tcp-port\",\"argType\":2,"
                 "\"labelI18n\":\"job.indicator.arg.tcp.port\",\"protocol\":6}}', 0, 1, '', 3, 0, 0, 0, '', '', 1)");
    }
    for (int d = 0; d < 1000; ++d) {
        auto jd = "jd" + std::to_string(d);
        // All 1,000 rows point to the single device row 'bench'.
        exec(db, "INSERT INTO job_device (id, device_id, enabled, updated_at) VALUES ('" + jd + "', 'bench', 1, 0)");
        for (int i = 0; i < 10; ++i) {
            // The ids run from jd0-0 to jd999-9, so they are unique across the 1,000 x 10 pairs.
            exec(db, "INSERT INTO job_device_2_indicator (id, interval_secs, job_device_id, job_indicator_id) VALUES ('" +
                         jd + "-" + std::to_string(i) + "', 3600, '" + jd + "', 'ind" + std::to_string(i) + "')");
        }
    }
    exec(db, "COMMIT");
    sqlite3_close(db);
    return dir;
}

void measure_start(benchmark::State& state, const fs::path& dir) {
    for (auto _ : state) {
        auto begin = std::chrono::steady_clock::now();
        auto run = start(dir);
        bool ok = wait_ready(run.out);
        auto took = std::chrono::steady_clock::now() - begin;
        // The time was taken before stop, so shutting down is not counted.
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        stop(run);
        // Reported only after stop, so a start that failed does not leave its process behind for
        // the next one.
        if (!ok) state.SkipWithError("no \"system ready\"");
    }
}

void BM_StartEmpty(benchmark::State& state) {
    auto dir = fresh_dir("empty");
    auto run = start(dir);  // creates the database once
    wait_ready(run.out);
    stop(run);
    measure_start(state, dir);
    fs::remove_all(dir);
}
// Manual time makes the library use the value set in the loop; by default it would measure the
// whole body, with the stop in it. The count is fixed at 5 because each iteration is a full
// program start.
BENCHMARK(BM_StartEmpty)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_StartWith10000Jobs(benchmark::State& state) {
    // Filled once, outside the measured loop. The five starts then run on the same directory, so
    // each finds what the previous run left there.
    auto dir = seeded_dir();
    measure_start(state, dir);
    fs::remove_all(dir);
}
BENCHMARK(BM_StartWith10000Jobs)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
