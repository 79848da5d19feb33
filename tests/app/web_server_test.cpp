// The serving loop: bind failure, rebind watcher, body limit, bad requests, a client leaving.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "core/race.hpp"
#include "base/runtime.hpp"
#include "support/log_capture.hpp"
#include "http_fixture.hpp"
#include "support/async.hpp"
#include "support/loopback_port.hpp"
#include "support/threads_named.hpp"

namespace velmora::test {
namespace web_server_test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using namespace velmora::race_ops;

// Where the server runs each connection: a strand of its io_context, or a
// serving thread of the process's own, as the program does.
struct Placement {
    // Becomes the last part of the test's name, so it must be unique and hold only letters, digits
    // and underscores, as GoogleTest requires.
    const char* name;
    // When false, the options keep their default executor and the connection runs on a strand.
    bool serving_threads;
};
constexpr Placement kPlacements[] = {{"strand", false}, {"serving_thread", true}};
// GoogleTest finds this overload by argument lookup and prints the name in its messages instead of
// the raw bytes of the struct.
void PrintTo(const Placement& placement, std::ostream* out) { *out << placement.name; }

// Takes the options by value and changes nothing but the executor, so a test can set its other
// options before or after the call.
http::WebServerOptions placed(const Placement& placement, http::WebServerOptions options = {}) {
    if (placement.serving_threads) options.connection_executor = runtime::serving_executor;
    return options;
}

// For tests that start the server with options of their own. Each runs once per placement.
class Placed : public ::testing::TestWithParam<Placement> {};

std::string placement_name(const ::testing::TestParamInfo<Placement>& info) { return info.param.name; }

TEST(WebServer, ends_the_loop_when_the_port_is_taken) {
    LogCapture log("%l %v");
    asio::io_context other;
    // Port 0 lets the system pick a free port. The acceptor stays open for the whole test, so the
    // server's own bind to that port must fail.
    tcp::acceptor taken(other, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto port = taken.local_endpoint().port();

    ServerFixture fixture;
    http::WebServerOptions options;
    options.port = port;
    fixture.start(nullptr, options, false);
    EXPECT_EQ(fixture.wait_end(), "bind tcp listener failed:127.0.0.1:" + std::to_string(port) + ": Address already in use");
    // The start callback must not run for a server that never listened.
    EXPECT_EQ(fixture.started_calls, 0);
    // The line that reports a successful bind must be absent as well.
    for (auto& line : log.lines()) EXPECT_EQ(line.find("[web] bind tcp listener"), std::string::npos) << line;
}

TEST(WebServer, probes_the_listener_on_rebind_and_keeps_a_live_one) {
    LogCapture log("%l %v");
    ServerFixture fixture;
    std::atomic<int> probes{0};
    // -1 means that no probe has finished. Afterwards it holds 0 or 1, the probe's answer.
    std::atomic<int> alive{-1};
    http::WebServerOptions options;
    // Wraps the real check, so the test counts the probes and sees their answer without changing
    // it.
    options.probe = [&](std::string host, std::uint16_t port) -> asio::awaitable<bool> {
        ++probes;
        bool result = co_await http::listener_alive(host, port);
        alive = result;
        co_return result;
    };
    auto router = std::make_shared<http::Router>();
    router->add({http::Method::get, "/x", json_handler("{}")});
    fixture.warmup->ready = true;
    fixture.start(router, options);
    auto bind_line = "info [web] bind tcp listener: 127.0.0.1:" + std::to_string(fixture.port());

    ASSERT_TRUE(eventually([&] {
        // The signal is raised again on each poll, so the test does not depend on the watcher
        // already waiting at the first one.
        http::rebind_signal().raise();
        return probes > 0;
    }));
    // The count goes up before the check is awaited and the answer is stored after it, so the
    // answer needs a wait of its own.
    ASSERT_TRUE(eventually([&] { return alive != -1; }));
    EXPECT_EQ(alive, 1);
    EXPECT_EQ(http_request(fixture.port(), "GET", "/x").status, 200u);
    // One bind line in all means that the live listener was kept and not bound a second time.
    EXPECT_EQ(log.count(bind_line), 1u);
    for (auto& line : log.lines()) EXPECT_EQ(line.find("重新绑定"), std::string::npos) << line;
}

// Also when the listener is watched from the serving thread of the last
// connection; the listener on [::1] beside it, where the host has one, is
// the one found dead, and both are bound again.
TEST_P(Placed, binds_again_when_the_probe_finds_the_listener_dead) {
    LogCapture log("%l %v");
    ServerFixture fixture;
    std::atomic<int> probes{0};
    std::atomic<bool> found_dead{false};
    const bool v6 = ipv6_loopback();
    auto options = placed(GetParam());
    // Dead on its first probe only, so that repeated signals rebind once.
    options.probe = [&](std::string host, std::uint16_t) -> asio::awaitable<bool> {
        ++probes;
        co_return !((host == "::1" || !v6) && !found_dead.exchange(true));
    };
    auto router = std::make_shared<http::Router>();
    router->add({http::Method::get, "/x", json_handler("{}")});
    fixture.warmup->ready = true;
    fixture.start(router, options);
    auto address = "127.0.0.1:" + std::to_string(fixture.port());
    auto v6_address = "[::1]:" + std::to_string(fixture.port());
    EXPECT_EQ(log.count("info [web] bind tcp listener: " + v6_address), v6 ? 1u : 0u);

    // The keep-alive connections of the old listeners are closed by the
    // rebind, those opened before and after one that has ended among them,
    // and one on [::1].
    asio::io_context client;
    std::vector<tcp::socket> open;
    std::string first = "GET /x HTTP/1.1\r\nHost: " + address + "\r\n\r\n";
    for (int i = 0; i < (v6 ? 4 : 3); ++i) {
        // The reference is used only within this round, because a later emplace_back may move the
        // sockets.
        auto& socket = open.emplace_back(client);
        socket.connect(tcp::endpoint(asio::ip::make_address(i < 3 ? "127.0.0.1" : "::1"), fixture.port()));
        // Each read fails after a while, where a connection the server kept would hang the test.
        timeval bound{10, 0};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        asio::write(socket, asio::buffer(first));
        std::string answer;
        // Reading up to the end of the body shows that the server has accepted and served this
        // connection, and leaves it idle between requests.
        asio::read_until(socket, asio::dynamic_buffer(answer), "{}");
    }
    // Connection 1 ends here, before the rebind, so the server has to drop one from the middle of
    // those it keeps track of.
    open[1].shutdown(tcp::socket::shutdown_send);
    char ended;
    boost::system::error_code ended_ec;
    open[1].read_some(asio::buffer(&ended, 1), ended_ec);
    ASSERT_EQ(ended_ec, asio::error::eof) << "the server kept the connection its client ended";

    ASSERT_TRUE(eventually([&] {
        http::rebind_signal().raise();
        return probes > 0;
    }));
    // Both addresses must be logged a second time, although only one listener was reported dead.
    ASSERT_TRUE(eventually([&] {
        return log.count("info [web] bind tcp listener: " + address) == 2 &&
               log.count("info [web] bind tcp listener: " + v6_address) == (v6 ? 2u : 0u);
    }));
    EXPECT_EQ(log.count("warning [web] 监听 " + address + " 在挂起后已失效, 重新绑定"), 1u);
    // A rebind is not a new start, so the start callback has still run only once.
    EXPECT_EQ(fixture.started_calls, 1);
    EXPECT_EQ(http_request(fixture.port(), "GET", "/x").status, 200u);
    // A fresh connection shows that the listener on ::1 really accepts again, beyond having logged
    // its bind.
    if (v6) {
        tcp::socket again(client);
        again.connect(tcp::endpoint(asio::ip::make_address("::1"), fixture.port()));
        asio::write(again, asio::buffer(first));
        std::string answer;
        asio::read_until(again, asio::dynamic_buffer(answer), "{}");
        EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
    }

    // Connection 1 is left out because its end has already been read above.
    std::vector<int> closed = {0, 2};
    if (v6) closed.push_back(3);
    for (int i : closed) {
        char byte;
        boost::system::error_code ec;
        open[i].read_some(asio::buffer(&byte, 1), ec);
        // End of file means an orderly close by the server. A reset would show up as a different
        // error.
        EXPECT_EQ(ec, asio::error::eof) << "connection " << i;
    }
}

TEST(WebServer, listener_alive_tells_a_listening_port_from_a_closed_one) {
    asio::io_context io;
    // Nothing ever accepts on this socket. Listening alone must be enough to count as alive.
    tcp::acceptor listening(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto live_port = listening.local_endpoint().port();
    std::uint16_t closed_port;
    {
        // Bound only to learn a port number. The acceptor closes at the end of the block, which
        // leaves a port that nobody listens on.
        tcp::acceptor gone(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        closed_port = gone.local_endpoint().port();
    }
    auto live = asio::co_spawn(io, http::listener_alive("127.0.0.1", live_port), asio::use_future);
    auto dead = asio::co_spawn(io, http::listener_alive("127.0.0.1", closed_port), asio::use_future);
    // Both checks run on this thread, so the context must run before get(). Calling get() first
    // would wait forever.
    io.run();
    EXPECT_TRUE(live.get());
    EXPECT_FALSE(dead.get());
}

// A request in progress is answered however long its handler takes; the idle
// limit closes a keep-alive connection only between requests.
TEST_P(Placed, the_idle_limit_runs_only_between_requests) {
    ServerFixture fixture;
    auto router = std::make_shared<http::Router>();
    router->add({http::Method::get, "/slow", [](http::Request&) -> asio::awaitable<http::Response> {
                     // One second is ten times the idle limit set below, so a limit that also
                     // counted handler time would cut the answer off.
                     asio::steady_timer wait(co_await asio::this_coro::executor, 1s);
                     co_await wait.async_wait(asio::use_awaitable);
                     co_return http::Response::text(200, "done");
                 }});
    fixture.warmup->ready = true;
    auto options = placed(GetParam());
    options.idle_limit = 100ms;
    fixture.start(router, options);

    asio::io_context io;
    tcp::socket client(io);
    client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), fixture.port()));
    // Two requests in one write: the second waits in the server's buffer, never idle.
    const std::string request = "GET /slow HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(fixture.port()) + "\r\n\r\n";
    // With both requests sent together, the second has already waited a full second when its turn
    // comes, and that wait must not count as idle time either.
    asio::write(client, asio::buffer(request + request));
    std::string seen;
    for (int round = 1; round <= 2; ++round) {
        boost::system::error_code ec;
        asio::read_until(client, asio::dynamic_buffer(seen), "done", ec);
        ASSERT_FALSE(ec) << "answer " << round << ": " << ec.message() << "; got: " << seen;
        EXPECT_EQ(seen.rfind("HTTP/1.1 200", 0), 0u) << seen;
        // read_until may have taken in bytes past the "done" it looked for. Only the finished
        // answer is removed, so the next one starts at the front of the string, where its status
        // line is checked.
        seen.erase(0, seen.find("done") + 4);
    }
    // Left idle after its answers, the connection is closed by the server.
    timeval bound{10, 0};
    ::setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    char byte;
    // recv gives 0 when the server has closed and -1 when the ten seconds run out, so a connection
    // left open fails the test instead of hanging it.
    EXPECT_EQ(::recv(client.native_handle(), &byte, 1, 0), 0) << "the idle connection stayed open";
}

// A handler is told when its client leaves. The request comes a byte per segment, so the
// server reads much of it before the readiness its arrival raised is delivered; a
// readiness with nothing behind it must not end the watch.
TEST_P(Placed, a_client_that_leaves_mid_request_is_seen_gone) {
    ServerFixture fixture;
    // Atomic, because handlers change them on the server's threads while the test reads them.
    std::atomic<int> gone{0}, held{0};
    auto router = std::make_shared<http::Router>();
    router->add({http::Method::post, "/held", [&](http::Request& req) -> asio::awaitable<http::Response> {
                     ++held;
                     // Without a signal to wait on, the handler answers at once and is not counted
                     // as gone, which the final check reports.
                     if (auto client_gone = req.client_gone()) {
                         asio::steady_timer bound(co_await asio::this_coro::executor, 10s);
                         auto wait = client_gone->wait();
                         // The timer bounds the wait, so a handler that is never told still ends
                         // after ten seconds.
                         co_await (std::move(wait) || bound.async_wait(asio::use_awaitable));
                         // Either side may have ended the wait, so the signal's own state decides
                         // whether the client was seen leaving.
                         if (client_gone->is_cancelled()) ++gone;
                     }
                     co_return http::Response::text(200, "held");
                 }});
    fixture.warmup->ready = true;
    fixture.start(router, placed(GetParam()));

    const std::string body(600, 'x');
    const std::string request = "POST /held HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(fixture.port()) +
                                "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\n\r\n" + body;
    constexpr int kClients = 24;
    for (int i = 0; i < kClients; ++i) {
        asio::io_context io;
        tcp::socket client(io);
        client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), fixture.port()));
        // Turns off the joining of small writes, so that the single bytes are not gathered into
        // larger segments.
        client.set_option(tcp::no_delay(true));
        for (char c : request) asio::write(client, asio::buffer(&c, 1));
        // The client closes only once its handler is running. Clients come one after another, so
        // the count must be exactly i + 1.
        ASSERT_TRUE(eventually([&] { return held.load() == i + 1; }, 10s)) << "client " << i;
        client.close();
    }
    // Fifteen seconds outlast the handler's ten-second bound, so even the last handler has been
    // decided by the time this gives up.
    EXPECT_TRUE(eventually([&] { return gone.load() == kClients; }, 15s))
        << gone.load() << " of " << kClients << " handlers saw their client leave";
}

// Larger than the sockets on both ends hold, with no two neighbouring
// stretches alike, so that a piece sent twice or skipped shows.
std::string big_body() {
    std::string out;
    // Writes "0,1,2," and so on, and stops at the first number that brings the text to 8 MiB or
    // more. The result is the same on every call, so a test can build it again to compare.
    for (int i = 0; out.size() < 8 * 1024 * 1024; ++i) out += std::to_string(i) + ",";
    return out;
}

// Runs every Placed test once per placement, with the placement's name at the end of the test
// name.
INSTANTIATE_TEST_SUITE_P(WebServer, Placed, ::testing::ValuesIn(kPlacements), placement_name);

// Starts one server per test with a small set of routes, for tests that need no options beyond the
// placement. Handlers answer from the request alone, so the tests share no state through them.
class Serving : public ::testing::TestWithParam<Placement> {
protected:
    void SetUp() override {
        auto router = std::make_shared<http::Router>();
        router->add({http::Method::post, "/size", [](http::Request& req) -> asio::awaitable<http::Response> {
                         // Answers with the number of body bytes received, which lets a test check
                         // that a body arrived whole without sending it back.
                         co_return http::Response::json(200, std::to_string(req.body.size()));
                     }});
        router->add({http::Method::get, "/select/{id}", [](http::Request& req) -> asio::awaitable<http::Response> {
                         co_return http::Response::text(200, std::string(req.param("id")));
                     }});
        router->add({http::Method::get, "/big", [](http::Request&) -> asio::awaitable<http::Response> {
                         co_return http::Response::text(200, big_body());
                     }});
        router->add({http::Method::get, "/boom", [](http::Request&) -> asio::awaitable<http::Response> {
                         throw std::runtime_error("handler fault");
                         // Never reached, but it makes the lambda a coroutine. The exception then
                         // comes out when the server awaits the handler, not when it calls it.
                         co_return http::Response{};
                     }});
        fixture.warmup->ready = true;
        fixture.start(router, placed(GetParam()));
    }
    ServerFixture fixture;
};

INSTANTIATE_TEST_SUITE_P(WebServer, Serving, ::testing::ValuesIn(kPlacements), placement_name);

TEST_P(Serving, limits_the_body_to_two_mebibytes) {
    // The limit itself is still allowed. One byte more is refused with 413.
    auto at_limit = http_request(fixture.port(), "POST", "/size", {{"Content-Type", "application/json"}},
                                 std::string(http::kBodyLimit, 'x'));
    EXPECT_EQ(at_limit.status, 200u);
    EXPECT_EQ(at_limit.body, std::to_string(http::kBodyLimit));
    auto over = http_request(fixture.port(), "POST", "/size", {{"Content-Type", "application/json"}},
                             std::string(http::kBodyLimit + 1, 'x'));
    EXPECT_EQ(over.status, 413u);
}

TEST_P(Serving, answers_bad_requests_and_keeps_serving) {
    // Sent raw, because an HTTP client would not produce a line that is no request at all.
    auto garbage = raw_exchange(fixture.port(), "NOT HTTP AT ALL\r\n\r\n");
    EXPECT_EQ(garbage.rfind("HTTP/1.1 400", 0), 0u) << garbage;
    // An exception in a handler becomes a 500 for that request, and the requests after it are
    // still answered.
    EXPECT_EQ(http_request(fixture.port(), "GET", "/boom").status, 500u);
    EXPECT_EQ(http_request(fixture.port(), "GET", "/select/%zz").status, 400u);
    // The path exists but only for other methods, which gives 405 and not 404.
    EXPECT_EQ(http_request(fixture.port(), "POST", "/select/1").status, 405u);
    // Without a [socket_io] section there is no endpoint.
    EXPECT_EQ(http_request(fixture.port(), "GET", "/socket.io/?EIO=4&transport=polling").status, 404u);
    // The last request shows that the server survived the bad ones, and that "%20" reaches the
    // handler as a space.
    auto ok = http_request(fixture.port(), "GET", "/select/a%20b");
    EXPECT_EQ(ok.status, 200u);
    EXPECT_EQ(ok.body, "a b");
}

TEST_P(Serving, get_routes_answer_head_and_a_405_names_the_allowed_methods) {
    auto host = "Host: 127.0.0.1:" + std::to_string(fixture.port()) + "\r\n";
    // Read raw, so that any body bytes sent after the head would be visible.
    auto head = raw_exchange(fixture.port(), "HEAD /select/abc HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
    EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
    // The length is that of the body a GET would return, the three bytes of "abc", though none of
    // them are sent.
    EXPECT_NE(head.find("Content-Length: 3\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n") << "a HEAD answer has no body: " << head;

    struct Case {
        const char* method;
        const char* target;
        const char* allow;
    };
    // A GET route also lists HEAD, since it answers both. The POST route lists only POST and
    // refuses HEAD like any other method.
    for (auto c : {Case{"POST", "/select/1", "GET, HEAD"}, Case{"DELETE", "/boom", "GET, HEAD"},
                   Case{"GET", "/size", "POST"}, Case{"HEAD", "/size", "POST"}}) {
        auto reply = http_request(fixture.port(), c.method, c.target);
        EXPECT_EQ(reply.status, 405u) << c.method << " " << c.target;
        EXPECT_EQ(reply.header("allow"), c.allow) << c.method << " " << c.target;
    }
}

TEST_P(Serving, path_parameters_must_decode_to_utf8_text) {
    struct Case {
        const char* target;
        unsigned status;
        const char* body;
    };
    // The byte ff occurs nowhere in UTF-8, a lone c3 lacks its second byte, and "zz" is not
    // hexadecimal, so all three get the same 400. "%c3%a9" and "%C3%A9" both decode to the same
    // letter, and an encoded line break is valid text.
    for (auto c : {Case{"/select/%ff%fe", 400, "Invalid URL: cannot decode path parameter"},
                   Case{"/select/a%c3", 400, "Invalid URL: cannot decode path parameter"},
                   Case{"/select/%zz", 400, "Invalid URL: cannot decode path parameter"},
                   Case{"/select/%c3%a9t%C3%A9", 200, "\xc3\xa9t\xc3\xa9"},
                   Case{"/select/line%0abreak", 200, "line\nbreak"}}) {
        auto reply = http_request(fixture.port(), "GET", c.target);
        EXPECT_EQ(reply.status, c.status) << c.target;
        EXPECT_EQ(reply.body, c.body) << c.target;
    }
}

TEST_P(Serving, a_request_with_two_host_lines_is_refused) {
    auto port = std::to_string(fixture.port());
    // Both lines are well formed, and the first names the real server. It is their number alone
    // that must cause the refusal.
    auto two = raw_exchange(fixture.port(), "GET /select/1 HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                                                 "\r\nHost: evil.example\r\n\r\n");
    EXPECT_EQ(two.rfind("HTTP/1.1 400", 0), 0u) << two;
    // The route would answer with the body "1", so its absence after a head shows that the request
    // was not served in spite of the 400.
    EXPECT_EQ(two.find("\r\n\r\n1"), std::string::npos) << two;
    EXPECT_EQ(http_request(fixture.port(), "GET", "/select/1").body, "1");
}

TEST_P(Serving, keeps_a_connection_alive_across_requests) {
    // Both requests go out together. Only the second asks for the connection to be closed, so the
    // first must leave it open.
    std::string two = "GET /select/1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(fixture.port()) +
                      "\r\n\r\nGET /select/2 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(fixture.port()) +
                      "\r\nConnection: close\r\n\r\n";
    auto out = raw_exchange(fixture.port(), two);
    // The body "1" is followed directly by the next status line, so the answers are in order with
    // no stray bytes between them.
    EXPECT_NE(out.find("\r\n\r\n1HTTP/1.1 200"), std::string::npos) << out;
    EXPECT_EQ(out.substr(out.size() - 1), "2");
}

// A listener waiting for connections keeps no serving thread: one starts
// for a connection and ends with it.
TEST(WebServer, a_serving_thread_runs_only_while_a_connection_is_open) {
    ServerFixture fixture;
    auto router = std::make_shared<http::Router>();
    router->add({http::Method::get, "/x", json_handler("{}")});
    fixture.warmup->ready = true;
    fixture.start(router, placed({"serving_thread", true}));
    // Counts threads by name across the whole process, so a serving thread left by an earlier test
    // would count too. Polling gives such a thread time to end.
    auto none = [] { return threads_named("velmora-serve") == 0; };
    EXPECT_TRUE(eventually(none, 10s)) << threads_named("velmora-serve") << " while listening";
    // The close header ends the connection right after the answer, so its thread does not have to
    // wait for an idle limit.
    auto out = raw_exchange(fixture.port(), "GET /x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(fixture.port()) +
                                                "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(out.rfind("HTTP/1.1 200", 0), 0u) << out;
    // The client can have its whole answer before the thread is gone, so this check polls as well.
    EXPECT_TRUE(eventually(none, 10s)) << threads_named("velmora-serve") << " after the connection";
}

// An answer that does not fit the socket waits for the client to read it,
// whole and in order, and the next request on the connection follows it; a
// request whose head and body come in separate writes is read whole.
TEST_P(Serving, a_slow_reader_gets_a_large_answer_whole_and_then_the_next) {
    auto host = "Host: 127.0.0.1:" + std::to_string(fixture.port()) + "\r\n";
    asio::io_context io;
    tcp::socket client(io);
    client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), fixture.port()));
    // The first write holds a complete request for the large body and only the head of the next
    // one, whose five body bytes are still to come.
    asio::write(client, asio::buffer("GET /big HTTP/1.1\r\n" + host + "\r\nPOST /size HTTP/1.1\r\n" + host +
                                     "Content-Length: 5\r\n\r\n"));
    // Nothing is read during the pause, so the large answer fills the sockets and the server has
    // to wait partway through it.
    std::this_thread::sleep_for(300ms);
    // Completes the waiting POST and adds a third request, which closes the connection and so
    // gives the read below its end.
    asio::write(client, asio::buffer(std::string("abcde") + "GET /select/after HTTP/1.1\r\n" + host +
                                     "Connection: close\r\n\r\n"));
    std::string out;
    boost::system::error_code ec;
    // Reads until the server closes, which ends with an error code by design. The checks on the
    // content decide the test.
    asio::read(client, asio::dynamic_buffer(out), ec);
    const auto body = big_body();
    // The first blank line ends the head of the large answer, whose body holds only digits and
    // commas.
    const auto head_end = out.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << out.substr(0, 200);
    EXPECT_EQ(out.rfind("HTTP/1.1 200", 0), 0u) << out.substr(0, 200);
    EXPECT_NE(out.substr(0, head_end).find("Content-Length: " + std::to_string(body.size())), std::string::npos);
    // Stops here if the answer is short, because taking the rest from beyond the end of the string
    // would throw.
    ASSERT_GE(out.size(), head_end + 4 + body.size());
    // Compared inside a condition, so a failure prints the short message and not two texts of 8
    // MiB.
    EXPECT_TRUE(out.compare(head_end + 4, body.size(), body) == 0) << "the large body came back changed";
    auto rest = out.substr(head_end + 4 + body.size());
    auto shown = rest.substr(0, 400);
    EXPECT_EQ(rest.rfind("HTTP/1.1 200", 0), 0u) << shown;
    // The "5" is the size of "abcde", so the split request was read whole. The third answer's
    // status line follows it at once.
    EXPECT_NE(rest.find("\r\n\r\n5HTTP/1.1 200"), std::string::npos) << shown;
    EXPECT_EQ(rest.substr(rest.size() - 5), "after") << shown;
}

}  // namespace
}  // namespace velmora::test
