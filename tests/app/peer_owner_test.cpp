// Who may use the local server: only connections whose socket belongs to this
// process's user (the tests run as root; the other user is nobody).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <sstream>
#include <thread>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "app/http/peer_owner.hpp"
#include "app/http/socket_io.hpp"
#include "http_fixture.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "support/run_as.hpp"

namespace velmora::test {
namespace peer_owner_test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using nlohmann::json;

std::filesystem::path peers_dir() { return std::filesystem::path(VELMORA_SOURCE_DIR) / "tests" / "peers"; }

std::size_t lines_with(const LogCapture& log, const std::string& needle) {
    std::size_t n = 0;
    for (const auto& line : log.lines()) n += line.find(needle) != std::string::npos;
    return n;
}

class OwnerCheck : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::geteuid(), 0u) << "these tests connect as another user and need root to become it";
        auto router = std::make_shared<http::Router>();
        router->add({http::Method::get, "/ping", [this](http::Request&) -> asio::awaitable<http::Response> {
                         ++handled;
                         co_return http::Response::json(200, R"({"code":200,"message":"OK","data":"pong"})");
                     }});
        fixture.socket_io = std::make_shared<http::SocketIoEndpoint>(http::SocketIoOptions{});
        fixture.socket_io->set_listener(std::make_shared<http::SocketListener>());
        fixture.warmup->ready = true;
        fixture.start(router);
        url = "http://127.0.0.1:" + std::to_string(fixture.port());
    }
    // Every worker of the server held until the returned promise is set: the
    // connections made meanwhile wait unaccepted.
    std::promise<void> hold_workers() {
        std::latch held(4);
        std::promise<void> release;
        auto released = release.get_future().share();
        for (int i = 0; i < 4; ++i) {
            asio::post(fixture.io, [&held, released] {
                held.count_down();
                released.wait();
            });
        }
        held.wait();
        return release;
    }
    // The npm socket.io client over one transport, as `uid`: its one JSON line.
    // It becomes that user itself once it has read its modules, which `uid`
    // may not reach in a checkout under root's home.
    json socket_io_client(uid_t uid, const std::string& mode) {
        const std::string as = fmt::format("RUN_AS={}:{}", uid, uid == 0 ? 0 : kNogroupGid);
        auto [code, out] = run_as(0, 0, {"env", as, "node", (peers_dir() / "socketio_client.js").string(), url, mode});
        auto result = json::parse(out.substr(0, out.find('\n')), nullptr, false);
        EXPECT_FALSE(result.is_discarded()) << out;
        result["exit"] = code;
        return result;
    }

    ServerFixture fixture;
    std::string url;
    std::atomic<int> handled{0};
};

TEST_F(OwnerCheck, another_users_connection_is_refused_on_http_and_socket_io) {
    LogCapture log;
    const std::string refused_line = "refused a connection from uid 65534";
    auto [code, out] = run_as(kNobodyUid, kNogroupGid, {"curl", "-s", "-m", "10", "-w", " %{http_code}", url + "/ping"});
    EXPECT_EQ(code, 0) << out;
    EXPECT_EQ(out, R"({"code":403,"message":"forbidden"} 403)");
    EXPECT_EQ(handled.load(), 0);
    EXPECT_TRUE(eventually([&] { return lines_with(log, refused_line) == 1; })) << testing::PrintToString(log.lines());

    if (!std::filesystem::exists(peers_dir() / "node_modules" / "socket.io-client")) {
        GTEST_FAIL() << "socket.io-client is not installed: link tests/peers/node_modules";
    }
    std::size_t refusals = 1;
    for (std::string mode : {"polling", "websocket"}) {
        SCOPED_TRACE(mode);
        auto result = socket_io_client(kNobodyUid, mode);
        EXPECT_EQ(result["exit"], 1) << result;
        EXPECT_EQ(result["connected"], false) << result;
        EXPECT_TRUE(result["error"].is_string() && result["error"] != "timeout") << result;
        EXPECT_TRUE(eventually([&] { return lines_with(log, refused_line) > refusals; }))
            << testing::PrintToString(log.lines());
        refusals = lines_with(log, refused_line);
    }

    // The process's own user is served as before, over HTTP and both transports.
    auto own = http_request(fixture.port(), "GET", "/ping");
    EXPECT_EQ(own.status, 200u);
    EXPECT_EQ(own.body, R"({"code":200,"message":"OK","data":"pong"})");
    auto own_socket = socket_io_client(0, "connect");
    EXPECT_EQ(own_socket["exit"], 0) << own_socket;
    EXPECT_EQ(own_socket["connected"], true) << own_socket;
    EXPECT_EQ(own_socket["transport"], "websocket") << own_socket;
    EXPECT_EQ(handled.load(), 1);
    EXPECT_EQ(lines_with(log, "refused a connection from uid 0"), 0u);
}

// A client that sent its request and closed before the server looked: what is
// left of its socket has no owner, and the request is not served.
TEST_F(OwnerCheck, a_peer_socket_missing_from_the_kernel_tables_is_refused_and_logged) {
    LogCapture log;
    auto release = hold_workers();
    {
        asio::io_context io;
        tcp::socket client(io);
        client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), fixture.port()));
        std::string request = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(fixture.port()) + "\r\n\r\n";
        asio::write(client, asio::buffer(request));
    }
    release.set_value();
    EXPECT_TRUE(eventually([&] { return lines_with(log, "its socket is not in the kernel's tables") == 1; }))
        << testing::PrintToString(log.lines());
    EXPECT_EQ(handled.load(), 0);
    EXPECT_EQ(http_request(fixture.port(), "GET", "/ping").status, 200u);
}

// Connections of both users waiting at the accept together, more than are
// looked up with one request: each is answered as its own owner is.
TEST_F(OwnerCheck, waiting_connections_of_both_users_are_each_answered_by_their_own_owner) {
    LogCapture log;
    // Client sockets of nobody connected to the server, as the kernel lists them.
    const auto port_field = fmt::format(":{:04X} ", fixture.port());
    auto nobody_connected = [&] {
        std::ifstream in("/proc/net/tcp");
        std::string line;
        std::size_t n = 0;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, own, remote, state, queues, timer, retransmits;
            uid_t uid = 0;
            fields >> slot >> own >> remote >> state >> queues >> timer >> retransmits >> uid;
            n += (remote + " ").ends_with(port_field) && state == "01" && uid == kNobodyUid;
        }
        return n;
    };
    const std::string request =
        "GET /ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(fixture.port()) + "\r\nConnection: close\r\n\r\n";

    auto release = hold_workers();
    asio::io_context io;
    std::vector<tcp::socket> own;
    std::vector<RunAsChild> others;
    // Every third one is nobody's, in the order they reach the listener.
    for (int i = 0; i < 20; ++i) {
        if (i % 3 == 1) {
            others.push_back(start_as(kNobodyUid, kNogroupGid,
                                      {"curl", "-s", "-m", "20", "-w", " %{http_code}", url + "/ping"}));
            ASSERT_TRUE(eventually([&] { return nobody_connected() == others.size(); }));
            continue;
        }
        auto& client = own.emplace_back(io);
        client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), fixture.port()));
        asio::write(client, asio::buffer(request));
    }
    release.set_value();

    for (auto& client : own) {
        std::string reply;
        boost::system::error_code ec;
        asio::read(client, asio::dynamic_buffer(reply), ec);
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
        EXPECT_NE(reply.find("pong"), std::string::npos) << reply;
    }
    for (auto& other : others) {
        auto [code, out] = other.finish();
        EXPECT_EQ(out, R"({"code":403,"message":"forbidden"} 403)");
    }
    EXPECT_EQ(handled.load(), static_cast<int>(own.size()));
    EXPECT_TRUE(eventually([&] { return lines_with(log, "refused a connection from uid 65534") == others.size(); }))
        << testing::PrintToString(log.lines());
}

// Both tables the owner is read from agree, for either family and for an IPv4
// client of a dual-stack listener.
TEST(PeerOwner, the_kernel_tables_name_the_owner_of_the_peer_socket) {
    ASSERT_EQ(::geteuid(), 0u);
    struct Case {
        const char* listen;
        const char* client;  // the address clients connect to
        const char* url_host;
    };
    for (auto c : {Case{"127.0.0.1", "127.0.0.1", "127.0.0.1"}, Case{"::1", "::1", "[::1]"},
                   Case{"::", "127.0.0.1", "127.0.0.1"}}) {
        SCOPED_TRACE(c.listen);
        asio::io_context io;
        tcp::endpoint at(asio::ip::make_address(c.listen), 0);
        tcp::acceptor acceptor(io, at.protocol());
        if (at.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false));
        boost::system::error_code ec;
        acceptor.bind(at, ec);
        if (ec) {
            ADD_FAILURE() << "cannot listen on " << c.listen << ": " << ec.message();
            continue;
        }
        acceptor.listen();
        const auto port = acceptor.local_endpoint().port();
        const auto url = std::string("http://") + c.url_host + ":" + std::to_string(port) + "/";

        // The test's own connection, then one made by nobody (curl waits for an answer that never comes).
        tcp::socket own(io);
        own.connect(tcp::endpoint(asio::ip::make_address(c.client), port));
        auto own_accepted = acceptor.accept();
        auto other = start_as(kNobodyUid, kNogroupGid, {"curl", "-s", "-m", "20", url});
        auto other_accepted = acceptor.accept();

        for (auto* s : {&own_accepted, &other_accepted}) {
            auto expected = s == &own_accepted ? 0u : kNobodyUid;
            auto local = s->local_endpoint(), peer = s->remote_endpoint();
            EXPECT_EQ(http::peer_owner(local, peer), std::optional<uid_t>(expected)) << peer;
            EXPECT_EQ(http::peer_owner_from_proc(local, peer), std::optional<uid_t>(expected)) << peer;
        }
        // Gone from both once the client has closed its end.
        auto local = other_accepted.local_endpoint(), peer = other_accepted.remote_endpoint();
        other.kill();
        other.finish();
        EXPECT_TRUE(eventually([&] { return !http::peer_owner(local, peer); })) << peer;
        EXPECT_EQ(http::peer_owner_from_proc(local, peer), std::nullopt) << peer;
    }
}

// The server's workers look owners up at the same time: each answer is the
// owner of the socket asked about, never another lookup's.
TEST(PeerOwner, lookups_from_many_threads_at_once_each_name_their_own_socket) {
    ASSERT_EQ(::geteuid(), 0u);
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = acceptor.local_endpoint().port();
    tcp::socket own(io);
    own.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    auto own_accepted = acceptor.accept();
    auto other = start_as(kNobodyUid, kNogroupGid, {"curl", "-s", "-m", "60", "http://127.0.0.1:" + std::to_string(port) + "/"});
    auto other_accepted = acceptor.accept();
    const std::array<std::pair<tcp::endpoint, tcp::endpoint>, 2> ends{
        std::pair{own_accepted.local_endpoint(), own_accepted.remote_endpoint()},
        std::pair{other_accepted.local_endpoint(), other_accepted.remote_endpoint()}};
    const std::array<uid_t, 2> owners{0u, kNobodyUid};

    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                auto k = static_cast<std::size_t>((i + t) % 2);
                if (http::peer_owner(ends[k].first, ends[k].second) != std::optional<uid_t>(owners[k])) ++wrong;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    other.kill();
    other.finish();
}

// The server looks up every connection waiting at its accept with one request:
// each answer stays with its own connection, past the request's size too.
TEST(PeerOwner, one_lookup_of_many_connections_names_each_in_its_place) {
    ASSERT_EQ(::geteuid(), 0u);
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = acceptor.local_endpoint().port();
    tcp::socket own(io), gone(io);
    own.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    auto own_accepted = acceptor.accept();
    auto other = start_as(kNobodyUid, kNogroupGid, {"curl", "-s", "-m", "60", "http://127.0.0.1:" + std::to_string(port) + "/"});
    auto other_accepted = acceptor.accept();
    gone.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    auto gone_accepted = acceptor.accept();
    gone.close();
    const http::PeerEnds gone_ends{gone_accepted.local_endpoint(), gone_accepted.remote_endpoint()};
    ASSERT_TRUE(eventually([&] { return !http::peer_owner(gone_ends.local, gone_ends.peer); }));

    const std::array<std::pair<http::PeerEnds, std::optional<uid_t>>, 3> kinds{
        std::pair{http::PeerEnds{own_accepted.local_endpoint(), own_accepted.remote_endpoint()}, std::optional<uid_t>(0u)},
        std::pair{http::PeerEnds{other_accepted.local_endpoint(), other_accepted.remote_endpoint()},
                  std::optional<uid_t>(kNobodyUid)},
        std::pair{gone_ends, std::optional<uid_t>()}};
    for (std::size_t count : {1u, 3u, 16u, 40u}) {
        SCOPED_TRACE(count);
        std::vector<http::PeerEnds> asked;
        std::vector<std::optional<uid_t>> expected;
        for (std::size_t i = 0; i < count; ++i) {
            // Every order of the three, so that no answer can borrow its neighbour's.
            auto& kind = kinds[(i + i / 3) % kinds.size()];
            asked.push_back(kind.first);
            expected.push_back(kind.second);
        }
        EXPECT_EQ(http::peer_owners(asked), expected);
    }
    other.kill();
    other.finish();
}

}  // namespace
}  // namespace velmora::test
