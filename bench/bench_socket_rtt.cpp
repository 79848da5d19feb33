// Socket round trip over WebSocket on loopback: the client sends "msg", the
// server's listener echoes it. Prints the median and tail of single trips.
// usage: bench_socket_rtt [round_trips]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "base/runtime.hpp"
#include "socket_bench.hpp"

using namespace velmora;

int main(int argc, char** argv) {
    int trips = argc > 1 ? std::atoi(argv[1]) : 20000;
    // The program's runtime: 4 workers.
    bench::SocketServer server(runtime::io(), std::make_shared<bench::EchoListener>());
    runtime::start();
    bench::SocketClient client(server.port());
    client.read();  // connect ack

    const std::string msg = R"(42["msg",{"type":22,"session_id":"s1","payload":{"data":"ls -la\r"}}])";
    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(trips));
    for (int i = 0; i < trips + 1000; ++i) {
        auto start = std::chrono::steady_clock::now();
        client.write(msg);
        auto echo = client.read();
        auto elapsed = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        if (echo != msg) {
            std::fprintf(stderr, "unexpected echo: %s\n", echo.c_str());
            return 1;
        }
        if (i >= 1000) micros.push_back(elapsed);  // after warm-up
    }
    std::sort(micros.begin(), micros.end());
    auto at = [&](double q) { return micros[static_cast<std::size_t>(q * (micros.size() - 1))]; };
    std::printf("socket round trips: %d\nmedian_us %.1f\np90_us %.1f\np99_us %.1f\nmax_us %.1f\n", trips, at(0.5),
                at(0.9), at(0.99), micros.back());
    std::fflush(stdout);
    std::_Exit(0);
}
