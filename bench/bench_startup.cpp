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

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Run {
    pid_t pid = -1;
    int out = -1;
};

Run start(const fs::path& data) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::string_view(*e).rfind("VELMORA_DATA_DIR=", 0) != 0) env.emplace_back(*e);
    env.push_back("VELMORA_DATA_DIR=" + data.string());
    env.push_back("VELMORA_ACCOUNT_SERVICE=http://127.0.0.1:1");  // no traffic beyond loopback
    std::vector<char*> raw_env;
    for (auto& e : env) raw_env.push_back(e.data());
    raw_env.push_back(nullptr);
    std::string binary = VELMORA_BINARY;
    char* argv[] = {binary.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    Run run;
    if (posix_spawn(&run.pid, binary.c_str(), &actions, nullptr, argv, raw_env.data()) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    run.out = fds[0];
    return run;
}

// Reads the program's output until "system ready" appears.
bool wait_ready(int fd) {
    std::string seen;
    char buf[4096];
    for (;;) {
        auto n = ::read(fd, buf, sizeof(buf));
        if (n <= 0) return false;
        seen.append(buf, static_cast<std::size_t>(n));
        if (seen.find("system ready") != std::string::npos) return true;
    }
}

void stop(Run& run) {
    ::kill(run.pid, SIGTERM);
    int status = 0;
    ::waitpid(run.pid, &status, 0);
    ::close(run.out);
}

double rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (in >> key) {
        if (key == "VmRSS:") {
            double kib = 0;
            in >> kib;
            return kib;
        }
        in.ignore(1 << 20, '\n');
    }
    return 0;
}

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
        kib = rss_kib(run.pid);
        stop(run);
        fs::remove_all(dir);
    }
    state.counters["rss_MiB"] = kib / 1024.0;
}
BENCHMARK(BM_IdleResidentMemory)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
