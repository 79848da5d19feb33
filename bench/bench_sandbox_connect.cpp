// What a loopback connection to the real program costs while one of the
// assistant's sandboxes is alive beside it (a `shell_exec` command of a chat
// round), set beside the same connection while none is: the listener then
// looks for the socket's holder among the sandbox's processes, and otherwise
// not at all. Each connection: connect, one GET of a small route, the answer
// read to its close. Rounds alternate the two states.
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

#include "chat_bench.hpp"
#include "figures.hpp"
#include "support/loopback_port.hpp"
#include "base/runtime.hpp"
#include "core/temp_dir.hpp"

using namespace velmora;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kConnections = 1000;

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

}  // namespace

int main() {
    runtime::start();
    test::TempDir tmp;
    test::ModelPeer peer;
    peer.set_no_delay(true);
    bench::script_chat(peer, 0);
    bench::ChatBench run(tmp.path() / "data", peer.url());
    constexpr int kRounds = 5;
    std::vector<double> none, alive;
    connections_us();  // warms the program's caches
    for (int round = 0; round < kRounds; ++round) {
        const auto up = tmp.path() / ("up" + std::to_string(round));
        // The command lives long enough for the connections made beside it, then ends by itself.
        const std::string command = "touch '" + up.string() + "'; sleep 3";
        peer.script({test::status_answer(200, bench::kCheck)});
        peer.script_for(bench::kRouterKey, {bench::router_answer(0)});
        peer.script_for(bench::kMainKey, {bench::tool_call_answer("shell_exec", {{"command", command}, {"title", "t"}}),
                                          test::streamed_answer({"done"})});
        auto chat = run.program.new_chat();
        run.client.write(bench::agent_packet(64, {{"aiChatId", chat}}));
        auto message = run.program.message(chat, "wait");
        message["confirmMode"] = 2;
        run.client.write(bench::agent_packet(60, message));
        while (!std::filesystem::exists(up)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        alive.push_back(connections_us());
        bench::read_until(run.client, 63, 1);
        run.client.write(bench::agent_packet(65, {{"aiChatId", chat}}));
        none.push_back(connections_us());
    }
    const double a = bench::median(alive), n = bench::median(none);
    std::printf("connection + GET, a sandbox alive   %8.1f us   none alive %8.1f us   ratio %.3f   (%d connections x %d "
                "rounds, medians; load %s)\n",
                a, n, a / n, kConnections, kRounds, bench::loadavg().c_str());
    bench::stop(run.run);
    return 0;
}
