// The local server of the real program on its configured address.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <latch>
#include <nlohmann/json.hpp>

#include "http_client.hpp"
#include "process_fixture.hpp"
#include "support/loopback_port.hpp"
#include "support/run_as.hpp"

namespace velmora::test {
namespace web_process_test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
namespace bhttp = boost::beast::http;

constexpr const char* kSmallAnswer = R"({"code":200,"message":"OK","data":null})";

// The small route on a connection of its own that the program closes after
// its answer, as scripts connect; "status body", or what failed.
std::string fresh_get() {
    try {
        auto answer = http_call_with(bhttp::verb::get, "/system/fatal_error", "", {{"Connection", "close"}});
        return std::to_string(answer.status) + " " + answer.body;
    } catch (const std::exception& e) {
        return std::string("failed: ") + e.what();
    }
}

int serving_threads(pid_t pid) {
    auto threads = threads_of(pid);
    return threads.contains("velmora-serve") ? threads["velmora-serve"] : 0;
}

// One GET to 127.0.0.1:18790 with curl; "status body".
std::string curl_get(const std::string& path) {
    std::string cmd = "curl -s -m 5 -w ' %{http_code}' http://127.0.0.1:18790" + path + " 2>&1";
    FILE* pipe = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    while (auto n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    pclose(pipe);
    return out;
}

TEST_F(ProcessTest, ServesTheLocalApiAndSocketIoOnItsPort) {
    auto& p = launch();
    ASSERT_TRUE(ready(p)) << p.output();
    ASSERT_TRUE(eventually([&] { return log().find("[web] bind tcp listener: 127.0.0.1:18790") != std::string::npos; }))
        << log();
    EXPECT_EQ(curl_get("/no/such/route"), " 404");
    // Another local user is turned away before the request is read.
    auto [code, refused] = run_as(kNobodyUid, kNogroupGid,
                                  {"curl", "-s", "-m", "5", "-w", " %{http_code}", "http://127.0.0.1:18790/system/fatal_error"});
    EXPECT_EQ(refused, R"({"code":403,"message":"forbidden"} 403)") << code;
    EXPECT_TRUE(eventually([&] { return log().find("refused a connection from uid 65534") != std::string::npos; }))
        << log();

    auto peers = fs::path(VELMORA_SOURCE_DIR) / "tests" / "peers";
    if (!fs::exists(peers / "node_modules" / "socket.io-client")) GTEST_SKIP() << "socket.io-client is not installed";
    std::string cmd = "node " + (peers / "socketio_client.js").string() + " http://127.0.0.1:18790 connect 2>&1";
    FILE* pipe = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    while (auto n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    EXPECT_EQ(WEXITSTATUS(pclose(pipe)), 0) << out;
    auto result = nlohmann::json::parse(out.substr(0, out.find('\n')), nullptr, false);
    EXPECT_EQ(result["connected"], true) << out;
    EXPECT_EQ(result["transport"], "websocket") << out;
}

// Another process listening on either loopback address at the program's port
// ends only the serving loop, naming the address, and nothing is served on
// the other address either, where `localhost` may lead as well.
struct TakenAddress {
    const char* name;
    const char* address;
    const char* named;
};
void PrintTo(const TakenAddress& taken, std::ostream* out) { *out << taken.name; }
class TakenPort : public ProcessTest, public testing::WithParamInterface<TakenAddress> {};

TEST_P(TakenPort, EndsOnlyTheServingLoop) {
    const auto at = asio::ip::make_address(GetParam().address);
    const auto other = at.is_v4() ? asio::ip::make_address("::1") : asio::ip::make_address("127.0.0.1");
    const bool v6 = ipv6_loopback();
    if (at.is_v6() && !v6) GTEST_SKIP() << "no IPv6 loopback on this host";
    asio::io_context io;
    tcp::acceptor taken(io);
    taken.open(at.is_v4() ? tcp::v4() : tcp::v6());
    taken.set_option(tcp::acceptor::reuse_address(true));
    taken.bind(tcp::endpoint(at, 18790));
    taken.listen();

    auto& p = launch();
    ASSERT_TRUE(ready(p)) << p.output();
    const std::string failed = std::string("bind tcp listener failed:") + GetParam().named + ": Address already in use";
    ASSERT_TRUE(eventually([&] { return (log() + p.output()).find(failed) != std::string::npos; }))
        << log() << p.output();
    EXPECT_EQ(log().find("[web] bind tcp listener: "), std::string::npos);
    if (v6) {
        tcp::socket probe(io);
        boost::system::error_code ec;
        probe.connect(tcp::endpoint(other, 18790), ec);
        EXPECT_EQ(ec, asio::error::connection_refused) << ec.message();
    }
    EXPECT_FALSE(p.wait(300ms).has_value()) << "the process runs on";
}

INSTANTIATE_TEST_SUITE_P(LoopbackAddresses, TakenPort,
                         testing::Values(TakenAddress{"ipv4", "127.0.0.1", "127.0.0.1:18790"},
                                         TakenAddress{"ipv6", "::1", "[::1]:18790"}),
                         [](const testing::TestParamInfo<TakenAddress>& info) { return std::string(info.param.name); });

// Clients connecting afresh for every request, several at once and one
// after another, are each answered; once they stop, the threads that served
// them end, and a later client is answered as well.
TEST_F(ProcessTest, FreshConnectionsFromSeveralClientsAtOnceAreEachAnswered) {
    auto& p = launch();
    ASSERT_TRUE(ready(p)) << p.output();
    constexpr int kClients = 8;
    constexpr int kEach = 150;
    std::vector<std::vector<std::string>> wrong(kClients);
    {
        std::latch go(kClients);
        std::vector<std::jthread> clients;
        for (int c = 0; c < kClients; ++c) {
            clients.emplace_back([&, c] {
                go.arrive_and_wait();
                for (int i = 0; i < kEach; ++i) {
                    auto got = fresh_get();
                    if (got != std::string("200 ") + kSmallAnswer) wrong[c].push_back(got);
                }
            });
        }
    }
    for (int c = 0; c < kClients; ++c) EXPECT_TRUE(wrong[c].empty()) << "client " << c << ": " << testing::PrintToString(wrong[c]);
    EXPECT_TRUE(eventually([&] { return serving_threads(p.pid) == 0; })) << serving_threads(p.pid) << " serving threads left";
    EXPECT_EQ(fresh_get(), std::string("200 ") + kSmallAnswer);
    EXPECT_EQ(log().find("accept failed"), std::string::npos) << log();
}

// A client that connects and leaves before its request, with a close or a
// reset, costs nothing to the next one: whether the connections came right
// after a request or to a program idle for a while.
TEST_F(ProcessTest, AConnectionLeftBeforeItsRequestLeavesTheNextAnswered) {
    auto& p = launch();
    ASSERT_TRUE(ready(p)) << p.output();
    struct Case {
        const char* name;
        bool reset;
        bool idle_first;
    };
    for (auto c : {Case{"closed after a request", false, false}, Case{"reset after a request", true, false},
                   Case{"closed when idle", false, true}, Case{"reset when idle", true, true}}) {
        SCOPED_TRACE(c.name);
        if (c.idle_first) {
            ASSERT_TRUE(eventually([&] { return serving_threads(p.pid) == 0; })) << serving_threads(p.pid);
        } else {
            ASSERT_EQ(fresh_get(), std::string("200 ") + kSmallAnswer);
        }
        asio::io_context io;
        for (int i = 0; i < 5; ++i) {
            tcp::socket left(io);
            left.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 18790));
            if (c.reset) left.set_option(asio::socket_base::linger(true, 0));
            left.close();
        }
        EXPECT_EQ(fresh_get(), std::string("200 ") + kSmallAnswer);
        // Half a request, then gone: whatever the program writes to the gone client, it goes on.
        {
            tcp::socket half(io);
            half.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 18790));
            asio::write(half, asio::buffer(std::string("GET /system/fatal_error HTTP/1.1\r\nHo")));
            if (c.reset) half.set_option(asio::socket_base::linger(true, 0));
        }
        EXPECT_EQ(fresh_get(), std::string("200 ") + kSmallAnswer);
    }
    EXPECT_FALSE(p.wait(0ms).has_value()) << p.output();
}

}  // namespace
}  // namespace velmora::test
