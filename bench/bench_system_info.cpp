// The machine summary beside the programs a user would run for the same
// facts, measured in the same run: `system_info` (processor, memory and disk
// texts, the platform record with a fresh shell discovery) beside running
// `cat /proc/cpuinfo /proc/meminfo` and `df -P` as processes, in alternating
// rounds: medians per call and their ratio.
// usage: bench_system_info [calls per round] [rounds]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "figures.hpp"
#include "platform/module/shell/shell_discover.hpp"
#include "platform/service/service_system_util.hpp"

using namespace velmora;
using Clock = std::chrono::steady_clock;

namespace {

// One program with its output dropped, waited for.
void run_quiet(std::vector<std::string> args) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
    const int calls = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
    const int rounds = argc > 2 ? std::max(3, std::atoi(argv[2])) : 7;

    SystemInfoService service(nullptr, native_shell_platform());
    boost::asio::io_context io;
    std::size_t sink = 0;
    std::vector<double> ours_us, anchor_us;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = Clock::now();
        for (int i = 0; i < calls; ++i) {
            boost::asio::co_spawn(
                io, [&]() -> boost::asio::awaitable<void> { sink += (co_await service.system_info()).cpu_info.size(); },
                boost::asio::detached);
            io.run();
            io.restart();
        }
        ours_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / calls);
        t0 = Clock::now();
        for (int i = 0; i < calls; ++i) {
            run_quiet({"cat", "/proc/cpuinfo", "/proc/meminfo"});
            run_quiet({"df", "-P"});
        }
        anchor_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / calls);
    }
    const double ours = bench::median(ours_us), anchor = bench::median(anchor_us);
    std::printf("load %s\n", bench::loadavg().c_str());
    std::printf("system_info: %.1f us; cat /proc/cpuinfo /proc/meminfo + df -P: %.1f us; ratio %.3f (target <= 0.5)\n",
                ours, anchor, ours / anchor);
    return sink == 0;
}
