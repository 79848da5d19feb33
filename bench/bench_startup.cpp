// Start-up of the real program on an empty data directory: time from process
// start to "system ready", and resident memory of the idle process afterwards.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "program_run.hpp"

namespace {

namespace fs = std::filesystem;

using velmora::bench::Run;
using velmora::bench::start;
using velmora::bench::stop;
using velmora::bench::wait_ready;

fs::path fresh_dir(int n) {
    return fs::temp_directory_path() / ("velmora-bench-" + std::to_string(::getpid()) + "-" + std::to_string(n));
}

void BM_StartToSystemReady(benchmark::State& state) {
    int n = 0;
    for (auto _ : state) {
        auto dir = fresh_dir(n++);
        auto begin = std::chrono::steady_clock::now();
        auto run = start(dir);
        bool ok = wait_ready(run.out);
        auto took = std::chrono::steady_clock::now() - begin;
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        stop(run);
        fs::remove_all(dir);
        if (!ok) state.SkipWithError("no \"system ready\"");
    }
}
BENCHMARK(BM_StartToSystemReady)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_IdleResidentMemory(benchmark::State& state) {
    double kib = 0;
    int n = 1000;
    for (auto _ : state) {
        auto dir = fresh_dir(n++);
        auto run = start(dir);
        if (!wait_ready(run.out)) state.SkipWithError("no \"system ready\"");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // idle after start-up
        kib = velmora::bench::resident_kib(run.pid);
        stop(run);
        fs::remove_all(dir);
    }
    state.counters["rss_MiB"] = kib / 1024.0;
}
BENCHMARK(BM_IdleResidentMemory)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
