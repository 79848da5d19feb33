// The local server of the real program on its configured address.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "process_fixture.hpp"
#include "support/run_as.hpp"

namespace velmora::test {
namespace web_process_test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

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

TEST_F(ProcessTest, TakenPortEndsOnlyTheServingLoop) {
    asio::io_context io;
    tcp::acceptor taken(io);
    taken.open(tcp::v4());
    taken.set_option(tcp::acceptor::reuse_address(true));
    taken.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 18790));
    taken.listen();

    auto& p = launch();
    ASSERT_TRUE(ready(p)) << p.output();
    ASSERT_TRUE(eventually([&] {
        return (log() + p.output()).find("bind tcp listener failed:127.0.0.1:18790: Address already in use") !=
               std::string::npos;
    })) << log() << p.output();
    EXPECT_EQ(log().find("[web] bind tcp listener: "), std::string::npos);
    EXPECT_FALSE(p.wait(300ms).has_value()) << "the process runs on";
}

}  // namespace
}  // namespace velmora::test
