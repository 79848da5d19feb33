// What a loopback connection to the real program costs while one of the
// assistant's sandboxes is alive beside it (an MCP stdio server, which runs in
// one), set beside the same connection while none is: the listener then looks
// for the socket's holder among the sandboxes' processes, and otherwise not.
// Each connection: connect, one GET of a small route, the answer read to its
// close. Rounds alternate the two states by enabling and disabling the server.
// Run it inside a network namespace of its own, the port being fixed:
//   unshare -n sh -c 'ip link set lo up && build/bench/bench_sandbox_connect'
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "figures.hpp"
#include "program_http.hpp"
#include "program_run.hpp"
#include "support/loopback_port.hpp"
#include "support/mcp_peer.hpp"

using namespace velmora;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kConnections = 2000;

// Microseconds per connection over kConnections.
double connections_us() {
    const std::string request = "GET /system/fatal_error HTTP/1.1\r\nHost: 127.0.0.1:18790\r\nConnection: close\r\n\r\n";
    char buf[4096];
    const auto t0 = Clock::now();
    for (int i = 0; i < kConnections; ++i) {
        const int fd = test::connect_loopback(bench::ProgramHttp::kPort);
        if (fd < 0) std::abort();
        if (::send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) std::abort();
        std::size_t got = 0;
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got += static_cast<std::size_t>(n);
        if (got < 12 || std::string_view(buf, 12) != "HTTP/1.1 200") std::abort();
        ::close(fd);
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / kConnections;
}

// Waits until the server's process is up (connected) or gone (disconnected).
bool wait_state(bench::ProgramHttp& http, bool connected) {
    for (int i = 0; i < 200; ++i) {
        const auto list = nlohmann::json::parse(http.get("/ai_mcp_server/list_runtime"))["data"];
        bool up = false;
        for (const auto& s : list) up = up || s.value("connected", false);
        if (up == connected) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

}  // namespace

int main() {
    const auto dir = std::filesystem::temp_directory_path() / ("bench_sandbox_connect_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto program = bench::start(dir / "data");
    if (!bench::wait_ready(program.out)) return 1;
    bench::drain_output(program);
    bench::ProgramHttp http;
    auto row = test::kit_body("Beside", 0, dir / "peer.log");
    row["enabled"] = false;
    auto saved = nlohmann::json::parse(http.post("/ai_mcp_server/insert", row.dump()));
    row["id"] = saved["data"]["id"];

    constexpr int kRounds = 5;
    std::vector<double> none, alive;
    connections_us();  // warms the program's caches
    for (int round = 0; round < kRounds; ++round) {
        for (bool on : {false, true}) {
            row["enabled"] = on;
            http.post("/ai_mcp_server/update", row.dump());
            if (!wait_state(http, on)) {
                std::printf("the MCP server did not %s\n", on ? "connect" : "stop");
                return 1;
            }
            (on ? alive : none).push_back(connections_us());
        }
    }
    const double a = bench::median(alive), n = bench::median(none);
    std::printf("connection + GET, a sandbox alive   %8.1f us   none alive %8.1f us   ratio %.3f   (%d connections x %d "
                "rounds, medians; load %s)\n",
                a, n, a / n, kConnections, kRounds, bench::loadavg().c_str());
    bench::stop(program);
    std::filesystem::remove_all(dir);
    return 0;
}
