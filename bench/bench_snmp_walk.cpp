// Walking about a thousand rows of a local net-snmp agent with our client,
// beside net-snmp's own snmpbulkwalk (max-repetitions 25, the same as ours)
// on the same agent in the same run. Prints medians and the ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "protocol/snmp/client.hpp"
#include "support/snmpd_peer.hpp"

using namespace velmora;
using Clock = std::chrono::steady_clock;

namespace {

// nsModuleTable: about 1,200 rows that depend only on the agent's build.
const char* kRoot = "1.3.6.1.4.1.8072.1.2";

// Takes a copy, so sorting leaves the caller's samples in the order they were measured. An even
// count gives the upper of the two middle values: with 4 samples it returns the third smallest.
// The vector must hold at least one sample.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 15;
    // Set before any walk or command line is built, so an override reaches both our client and
    // net-snmp's tool.
    if (argc > 2) kRoot = argv[2];
    test::SnmpdPeer peer;
    if (!peer.started()) {
        std::printf("skipped: %s\n", peer.why().c_str());
        // 77 is the exit status that harnesses such as Automake count as skipped rather than
        // failed.
        return 77;
    }
    boost::asio::io_context io;
    snmp::SnmpClientConfig cfg{"127.0.0.1", peer.port(), snmp::SnmpVersion::V2c, test::SnmpdPeer::kCommunity,
                               std::chrono::seconds(2), 1};
    auto walk_once = [&] {
        auto task = [&]() -> snmp::Task<std::size_t> {
            auto client = co_await snmp::SnmpClient::connect(cfg);
            auto rows = co_await client->walk(snmp::Oid::from_str(kRoot), 1000000);
            co_return rows.size();
        };
        // This only queues the coroutine; it runs inside io.run() on this thread, so the clock can
        // start after it.
        auto f = boost::asio::co_spawn(io, task(), boost::asio::use_future);
        // Each run() that ends for lack of work leaves the context stopped. Without the restart,
        // the next walk's run() would return at once and f.get() would wait forever.
        io.restart();
        auto t0 = Clock::now();
        io.run();
        try {
            // The coroutine has finished by now, so this returns its row count or rethrows what
            // the connect or the walk threw.
            return f.get();
        } catch (const std::exception& e) {
            std::printf("walk failed after %.0f ms: %s\n", std::chrono::duration<double, std::milli>(Clock::now() - t0).count(), e.what());
            std::exit(1);
        }
    };
    const std::string anchor = peer.tool_command("snmpbulkwalk -v2c -Cr25 -On -Oq", kRoot) + " > /dev/null";
    const std::string startup = peer.tool_command("snmpbulkwalk -v2c -Cr25 -On -Oq", "1.3.6.1.2.1.1.1") + " > /dev/null";

    std::size_t rows = walk_once();  // warm-up, and the row count
    std::string listed = test::SnmpdPeer::capture(peer.tool_command("snmpbulkwalk -v2c -Cr25 -On -Oq", kRoot));
    std::size_t anchor_rows = std::count(listed.begin(), listed.end(), '\n');

    std::vector<double> ours, theirs, theirs_start;
    auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    // The three timings are taken in every pass, so a change in machine load touches all of them
    // rather than one.
    for (int i = 0; i < runs; ++i) {
        auto t0 = Clock::now();
        if (std::system(anchor.c_str()) != 0) return 1;
        auto t1 = Clock::now();
        walk_once();
        auto t2 = Clock::now();
        if (std::system(startup.c_str()) != 0) return 1;
        auto t3 = Clock::now();
        theirs.push_back(ms(t1 - t0));
        ours.push_back(ms(t2 - t1));
        theirs_start.push_back(ms(t3 - t2));
    }
    double a = median(theirs), o = median(ours), s = median(theirs_start);
    std::printf("rows walked: ours %zu, snmpbulkwalk %zu\n", rows, anchor_rows);
    std::printf("snmpbulkwalk (anchor):        %8.2f ms median of %d\n", a, runs);
    std::printf("snmpbulkwalk, one row only:   %8.2f ms (its process start and set-up)\n", s);
    std::printf("SnmpClient::walk:             %8.2f ms median of %d\n", o, runs);
    std::printf("ratio ours / anchor:          %8.2f (target <= 1.2)\n", o / a);
    // Takes process start-up out of the anchor. With medians of 12 ms, 4 ms for start-up and 10 ms
    // for ours, the ratio above is 10 / 12 = 0.83 and this one 10 / 8 = 1.25. The floor keeps the
    // divisor above zero when noise makes the start-up median reach the anchor's.
    std::printf("ratio ours / (anchor - start): %7.2f\n", o / std::max(a - s, 1e-9));
    return 0;
}
