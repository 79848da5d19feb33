// What a loopback connection to the real program costs while one of the
// assistant's sandboxes is alive beside it (a `shell_exec` command of a chat
// round), set beside the same connection while none is: the sandbox's
// network is its own, so nothing is asked of a connection either way. Each connection: connect, one GET of a small route, the answer
// read to its close. Three ways of connecting, each in both states: one
// client holding a handful of descriptors; one holding 1,000 more (a
// browser, an editor), whose fresh socket is among its newest; and 64
// clients at once (threads of this process, as a load generator's are),
// holding the 1,000 too. Rounds alternate the two states.
// Run it inside a network namespace of its own, the port being fixed:
//   unshare -n sh -c 'ip link set lo up && build/bench/bench_sandbox_connect'
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <fstream>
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

int kConnections = 1000;
constexpr int kClients = 64;
constexpr int kHeld = 1000;

void one_connection() {
    static const std::string request =
        "GET /system/fatal_error HTTP/1.1\r\nHost: 127.0.0.1:18790\r\nConnection: close\r\n\r\n";
    char buf[4096];
    const int fd = test::connect_loopback(bench::ProgramHttp::kPort);
    if (fd < 0) std::abort();
    if (::send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) std::abort();
    std::size_t got = 0;
    for (ssize_t n; (n = ::recv(fd, buf + std::min<std::size_t>(got, 12), sizeof buf - 12, 0)) > 0;)
        got += static_cast<std::size_t>(n);
    if (got < 12 || std::string_view(buf, 12) != "HTTP/1.1 200") std::abort();
    ::close(fd);
}

// Microseconds per connection over kConnections made one after another.
double connections_us() {
    const auto t0 = Clock::now();
    for (int i = 0; i < kConnections; ++i) one_connection();
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / kConnections;
}

// Microseconds of the whole run per connection, kClients at once making
// kConnections / 4 each.
double clients_us() {
    const int each = kConnections / 4;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&] {
            ready.fetch_add(1);
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < each; ++i) one_connection();
        });
    }
    while (ready.load() < kClients) std::this_thread::yield();
    const auto t0 = Clock::now();
    go = true;
    for (auto& t : clients) t.join();
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / (kClients * each);
}

// The three measures, with `held` open meanwhile for the last two.
struct Measures {
    std::vector<double> bare, held, many;
    void take(std::vector<int>& descriptors) {
        bare.push_back(connections_us());
        for (int i = 0; i < kHeld; ++i) descriptors.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        held.push_back(connections_us());
        many.push_back(clients_us());
        for (int fd : descriptors) ::close(fd);
        descriptors.clear();
    }
};

}  // namespace

// usage: bench_sandbox_connect [connections a measure] [rounds]
int main(int argc, char** argv) {
    if (argc > 1) kConnections = std::max(4, std::atoi(argv[1]));
    const int kRounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    runtime::start();
    bench::PeerBench setup;
    auto& run = setup.run;
    Measures alive, none;
    std::vector<int> descriptors;
    connections_us();  // warms the program's caches
    for (int round = 0; round < kRounds; ++round) {
        // The command lives until the connections beside it are made.
        auto command = setup.shell("round" + std::to_string(round), bench::kShellWaits);
        alive.take(descriptors);
        command.end();
        none.take(descriptors);
    }
    const auto line = [](const char* what, const std::vector<double>& a, const std::vector<double>& n) {
        const double am = bench::median(a), nm = bench::median(n);
        std::vector<double> r;
        for (std::size_t i = 0; i < a.size(); ++i) r.push_back(a[i] / n[i]);
        std::printf("%-50s a sandbox alive %8.1f us   none alive %8.1f us   ratio %.3f (each round's %.3f-%.3f)\n",
                    what, am, nm, am / nm, *std::min_element(r.begin(), r.end()), *std::max_element(r.begin(), r.end()));
    };
    line("connection + GET, one client:", alive.bare, none.bare);
    line("the same, the client holding 1,000 more fds:", alive.held, none.held);
    line("64 clients at once, holding the 1,000, per conn:", alive.many, none.many);
    std::printf("%d connections a measure (64 clients: %d), %d rounds, medians; load %s\n", kConnections,
                kClients * (kConnections / 4), kRounds, bench::loadavg().c_str());
    bench::stop(run.run);
    return 0;
}
