// The main window over the real program, each figure beside an anchor
// measured in the same run:
// - POST "/system/window/toggle_maximize" until event 93 reaches the socket
//   client (one main-thread change, the resize listener, the push), beside a
//   socket round trip as bench_socket_rtt measures it (an echo server on the
//   program's runtime model, in this process): medians and their ratio;
// - GET "/system/window/maximized" (one main-thread round trip) beside GET
//   "/config/select/000000" on the same keep-alive connection, in alternating
//   rounds: requests per second and their ratio.
// Runs the real program on port 18790: run it inside `unshare -n` (with lo up).
// usage: bench_window [events] [rounds] [requests per round]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "program_http.hpp"
#include "program_run.hpp"
#include "socket_bench.hpp"

using namespace velmora;
using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double micros_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int events = argc > 1 ? std::max(100, std::atoi(argv[1])) : 2000;
    const int rounds = argc > 2 ? std::max(5, std::atoi(argv[2])) : 9;
    const int requests = argc > 3 ? std::max(100, std::atoi(argv[3])) : 2000;

    auto data = std::filesystem::temp_directory_path() / ("velmora-bench-window-" + std::to_string(::getpid()));
    std::filesystem::remove_all(data);
    auto run = bench::start(data);
    if (!bench::wait_ready(run.out)) {
        std::fprintf(stderr, "the program did not start\n");
        return 1;
    }
    bench::drain_output(run);
    // The listener binds just after "system ready".
    for (int i = 0; i < 200; ++i) {
        int fd = test::connect_loopback(bench::ProgramHttp::kPort);
        if (fd >= 0) {
            ::close(fd);
            break;
        }
        ::usleep(20000);
    }

    bench::ProgramHttp http;
    bench::SocketClient program(bench::ProgramHttp::kPort);
    program.read();  // connect ack

    // The anchor's echo server, on the runtime of this process.
    bench::SocketServer echo(runtime::io(), std::make_shared<bench::EchoListener>());
    runtime::start();
    bench::SocketClient echo_client(echo.port());
    echo_client.read();
    const std::string msg = R"(42["msg",{"type":22,"session_id":"s1","payload":{"data":"ls -la\r"}}])";

    auto toggle_to_event = [&] {
        auto t0 = Clock::now();
        http.post("/system/window/toggle_maximize", "");
        for (;;) {
            auto packet = program.read_view();
            if (packet.find("\"type\":93") != std::string_view::npos) break;
        }
        return micros_since(t0);
    };
    auto echo_trip = [&] {
        auto t0 = Clock::now();
        echo_client.write(msg);
        if (echo_client.read() != msg) {
            std::fprintf(stderr, "unexpected echo\n");
            std::exit(1);
        }
        return micros_since(t0);
    };

    for (int i = 0; i < 200; ++i) {  // warm-up
        toggle_to_event();
        echo_trip();
    }
    std::vector<double> toggles, trips;
    for (int i = 0; i < events; ++i) {
        toggles.push_back(toggle_to_event());
        trips.push_back(echo_trip());
    }

    auto per_second = [&](const std::string& target) {
        auto t0 = Clock::now();
        for (int i = 0; i < requests; ++i) http.get(target);
        return requests / (micros_since(t0) / 1e6);
    };
    per_second("/system/window/maximized");
    per_second("/config/select/000000");
    std::vector<double> window_rps, select_rps, ratios;
    for (int i = 0; i < rounds; ++i) {
        double w = per_second("/system/window/maximized");
        double s = per_second("/config/select/000000");
        window_rps.push_back(w);
        select_rps.push_back(s);
        ratios.push_back(w / s);
    }

    bench::stop(run);
    std::filesystem::remove_all(data);

    double toggle_median = median(toggles), trip_median = median(trips);
    std::printf("toggle_maximize to event 93: %d events\n", events);
    std::printf("  median_us %.1f  anchor socket round trip median_us %.1f  ratio %.2f (at most 2)\n", toggle_median,
                trip_median, toggle_median / trip_median);
    std::printf("GET /system/window/maximized beside GET /config/select/000000: %d rounds of %d\n", rounds, requests);
    std::printf("  median_rps %.0f  anchor median_rps %.0f  ratio %.2f (at least 0.8)  ratio range %.2f..%.2f\n",
                median(window_rps), median(select_rps), median(ratios),
                *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
    std::fflush(stdout);
    std::_Exit(0);
}
