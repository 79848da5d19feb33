// The clipboard over the real program on an X server of its own, each figure
// beside an anchor measured in the same run:
// - GET "/system/clipboard/text" of 64 KiB of text beside `xclip -o` of the
//   same text read through a pipe, in alternating rounds: medians per read
//   and their ratio;
// - the program's CPU time over an idle spell with the watcher on beside the
//   same spell of a program started without DISPLAY (no watcher).
// Runs the real program on port 18790: run it inside `unshare -n` (with lo up).
// usage: bench_clipboard [reads per round] [rounds] [idle seconds]
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "figures.hpp"
#include "program_http.hpp"
#include "program_run.hpp"
#include "support/x_server.hpp"

using namespace velmora;
using Clock = std::chrono::steady_clock;

namespace {

// `xclip -o` with its output read through a pipe, as a script would.
std::size_t xclip_read() {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    char a0[] = "xclip", a1[] = "-selection", a2[] = "clipboard", a3[] = "-o";
    char* argv[] = {a0, a1, a2, a3, nullptr};
    pid_t pid = -1;
    if (posix_spawnp(&pid, "xclip", &actions, nullptr, argv, environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::size_t total = 0;
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) total += static_cast<std::size_t>(n);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return total;
}

// CPU time of a process's live threads, in seconds, at nanosecond grain
// (the clock ticks of /proc/<pid>/stat are too coarse for an idle program).
// `thread`: only the threads of that name.
double cpu_seconds(pid_t pid, const std::string& thread = {}) {
    double ns = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        if (!thread.empty() && comm != thread) continue;
        std::ifstream in(task.path() / "schedstat");
        double run = 0;
        if (in >> run) ns += run;
    }
    return ns / 1e9;
}

bench::Run start_program(const std::filesystem::path& data) {
    auto run = bench::start(data);
    if (!bench::wait_ready(run.out)) {
        std::fprintf(stderr, "the program did not start\n");
        std::exit(1);
    }
    bench::drain_output(run);
    for (int i = 0; i < 200; ++i) {
        int fd = test::connect_loopback(bench::ProgramHttp::kPort);
        if (fd >= 0) {
            ::close(fd);
            break;
        }
        ::usleep(20000);
    }
    return run;
}

// The whole program's and the watch thread's CPU time over the spell.
std::pair<double, double> idle_cpu(const bench::Run& run, int seconds) {
    std::this_thread::sleep_for(std::chrono::seconds(2));  // start-up settles
    const double before = cpu_seconds(run.pid), watch_before = cpu_seconds(run.pid, "clipboard-watch");
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    return {cpu_seconds(run.pid) - before, cpu_seconds(run.pid, "clipboard-watch") - watch_before};
}

}  // namespace

int main(int argc, char** argv) {
    const int reads = argc > 1 ? std::max(5, std::atoi(argv[1])) : 50;
    const int rounds = argc > 2 ? std::max(3, std::atoi(argv[2])) : 7;
    const int idle = argc > 3 ? std::max(5, std::atoi(argv[3])) : 30;

    test::XServer x;
    if (!x.ok()) {
        std::fprintf(stderr, "%s\n", x.why().c_str());
        return 1;
    }
    const auto root = std::filesystem::temp_directory_path() / ("velmora-bench-clipboard-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root / "home");
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("DISPLAY", x.display().c_str(), 1);
    std::string text;
    for (std::size_t i = 0; text.size() < 65536; ++i) text += "line " + std::to_string(i) + " of the copied text\n";
    text.resize(65536);
    x.copy(text);

    auto watched = start_program(root / "watched");
    bench::ProgramHttp http;
    std::vector<double> route_us, xclip_us;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = Clock::now();
        for (int i = 0; i < reads; ++i) {
            auto body = http.get("/system/clipboard/text");
            if (body.size() < text.size()) {
                std::fprintf(stderr, "short answer: %s\n", body.substr(0, 200).c_str());
                return 1;
            }
        }
        route_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / reads);
        t0 = Clock::now();
        for (int i = 0; i < reads; ++i) {
            if (xclip_read() != text.size()) {
                std::fprintf(stderr, "xclip read a different size\n");
                return 1;
            }
        }
        xclip_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / reads);
    }
    const double route = bench::median(route_us), anchor = bench::median(xclip_us);
    std::printf("load %s\n", bench::loadavg().c_str());
    std::printf("GET /system/clipboard/text (64 KiB): %.1f us; xclip -o: %.1f us; ratio %.2f (target <= 1.5)\n", route,
                anchor, route / anchor);

    const auto [with_watch, watch_thread] = idle_cpu(watched, idle);
    bench::stop(watched);
    ::unsetenv("DISPLAY");
    auto plain = start_program(root / "plain");
    const double without = idle_cpu(plain, idle).first;
    bench::stop(plain);
    std::printf("idle CPU over %d s: watcher on %.4f s (of it the watch thread %.4f s), no DISPLAY %.4f s; ratio %.2f "
                "(target <= 1.1)\n",
                idle, with_watch, watch_thread, without, without > 0 ? with_watch / without : 0.0);
    std::filesystem::remove_all(root);
    return 0;
}
