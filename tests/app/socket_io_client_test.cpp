// The socket.io endpoint against the real npm socket.io client.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "app/http/socket_io.hpp"
#include "core/error.hpp"
#include "http_fixture.hpp"
#include "support/async.hpp"

namespace velmora::test {
namespace socket_io_client_test {

namespace asio = boost::asio;

// Echoes every "msg" back to its socket, binary attachments included.
class EchoListener : public http::SocketListener {
public:
    // The message comes by value, so its attachments can be moved into the reply. `data` goes back
    // as the JSON text it came in, with the placeholders that stand for the attachments, which is
    // why those need `emit_binary`.
    asio::awaitable<void> on_msg(std::shared_ptr<WsSocket> socket, http::SocketMessage msg) override {
        if (msg.attachments.empty()) {
            socket->emit("msg", msg.data);
        } else {
            socket->emit_binary("msg", msg.data, std::move(msg.attachments));
        }
        // Nothing is awaited above, so this statement is what makes the function a coroutine.
        co_return;
    }
};

std::filesystem::path peers_dir() { return std::filesystem::path(VELMORA_SOURCE_DIR) / "tests" / "peers"; }

struct RunResult {
    int exit_code;
    nlohmann::json result;
};

// Runs a client script; it prints one JSON line saying what happened.
RunResult run_peer(const std::string& cmd) {
    // Error output is merged in, so when a script crashes, its message ends up in the `Error`
    // thrown below.
    FILE* pipe = popen((cmd + " 2>&1").c_str(), "r");
    std::string out;
    char buf[4096];
    while (auto n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    // The output has been read to its end before this, so the script never writes into a closed
    // pipe. `pclose` then waits for it and gives its status.
    int status = pclose(pipe);
    auto line = out.substr(0, out.find('\n'));
    // Parsing without exceptions yields a discarded value on bad input, so the error can name the
    // command and show everything it printed. Only the first line counts: a warning printed ahead
    // of the JSON fails the run.
    auto parsed = nlohmann::json::parse(line, nullptr, false);
    if (parsed.is_discarded()) throw Error(cmd + " printed: " + out);
    return {WEXITSTATUS(status), parsed};
}

std::string url(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

RunResult run_client(std::uint16_t port, const std::string& mode, const std::string& origin = {}) {
    auto cmd = "node " + (peers_dir() / "socketio_client.js").string() + " " + url(port) + " " + mode;
    if (!origin.empty()) cmd += " '" + origin + "'";
    return run_peer(cmd);
}

// The Engine.IO client with Socket.IO packets written by hand.
RunResult run_engine_client(std::uint16_t port, const std::string& transport, const std::string& mode) {
    return run_peer("node " + (peers_dir() / "engineio_client.js").string() + " " + url(port) + " " + transport + " " +
                    mode);
}

// Probes the same interpreter that `run_python_client` starts, since another Python on the machine
// may have other packages. If one import fails, the result is not 0 and the Python part of the
// tests is left out.
bool python_client_available() {
    return std::system("/usr/bin/python3 -c 'import socketio, engineio, requests, websocket' >/dev/null 2>&1") == 0;
}

RunResult run_python_client(std::uint16_t port, const std::string& transport, const std::string& mode) {
    return run_peer("/usr/bin/python3 " + (peers_dir() / "python_socketio_client.py").string() + " " + url(port) +
                    " " + transport + " " + mode);
}

const std::string kBadRequest = R"(400 {"code":3,"message":"Bad request"})";

class SocketIoClient : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip returns from `SetUp` before a server is started, and the test body does not
        // run.
        if (!std::filesystem::exists(peers_dir() / "node_modules" / "socket.io-client")) {
            GTEST_SKIP() << "socket.io-client is not installed: run npm install in tests/peers";
        }
        http::SocketIoOptions options;
        // `closes_a_session_that_never_connects_to_the_namespace` has to sit through this time-out
        // in each of its runs, while the other clients must join the namespace within it.
        options.connect_timeout = std::chrono::seconds(2);
        fixture.socket_io = std::make_shared<http::SocketIoEndpoint>(options);
        fixture.socket_io->set_listener(std::make_shared<EchoListener>());
        fixture.warmup->ready = true;
        fixture.start(nullptr);
    }
    ServerFixture fixture;
};

// What either client reports after its echo run; over polling, a poll naming
// the upgraded session was refused and left it working.
void expect_echo(const RunResult& run, const std::string& transport) {
    // In a helper, `ASSERT` leaves only the helper: the fields of a failed run are not read, and
    // the caller goes on with its next transport.
    ASSERT_EQ(run.exit_code, 0) << run.result.dump();
    auto& r = run.result;
    EXPECT_TRUE(r["connected"].get<bool>());
    // Also expected of the run that starts with polling, which must therefore have upgraded by the
    // time it reports.
    EXPECT_EQ(r["transport"], "websocket");
    EXPECT_EQ(r["text"], nlohmann::json::parse(R"({"type":22,"session_id":"s1","payload":{"data":"héllo"}})"));
    // The byte 255 never occurs in valid UTF-8, so an attachment handled as text on the way would
    // not come back the same.
    EXPECT_EQ(r["binary"], nlohmann::json::parse(R"({"type":81,"session_id":"s2","bytes":[0,1,2,255]})"));
    if (transport == "polling") EXPECT_EQ(r["stale_poll"], kBadRequest);
}

TEST_F(SocketIoClient, echoes_text_and_binary_over_both_transports) {
    for (std::string mode : {"polling", "websocket"}) {
        SCOPED_TRACE(mode);
        expect_echo(run_client(fixture.port(), mode), mode);
    }
}

TEST_F(SocketIoClient, python_client_echoes_text_and_binary_over_both_transports) {
    if (!python_client_available()) GTEST_SKIP() << "python3-socketio is not installed: run scripts/install-deps.sh";
    for (std::string transport : {"polling", "websocket"}) {
        SCOPED_TRACE(transport);
        // Its WebSocket transport sends the listener's own origin.
        expect_echo(run_python_client(fixture.port(), transport, "echo"), transport);
    }
    // The client process has already exited, but the server notices the closed connection on its
    // own time, so the count is polled.
    EXPECT_TRUE(eventually([&] { return fixture.socket_io->session_count() == 0; }));
}

// Leaving the namespace ends that socket only: the client connects again on
// the same session and gets a new socket.
TEST_F(SocketIoClient, a_client_leaves_the_namespace_and_connects_again_on_the_same_session) {
    for (std::string transport : {"polling", "websocket"}) {
        SCOPED_TRACE(transport);
        std::vector<RunResult> runs = {run_engine_client(fixture.port(), transport, "rejoin")};
        if (python_client_available()) runs.push_back(run_python_client(fixture.port(), transport, "rejoin"));
        for (auto& run : runs) {
            ASSERT_EQ(run.exit_code, 0) << run.result.dump();
            auto& sids = run.result["sids"];
            ASSERT_EQ(sids.size(), 2u) << run.result.dump();
            // Each join must yield a new socket id. The null `closed` further down shows that the
            // session underneath was not ended by the leave.
            EXPECT_NE(sids[0], sids[1]);
            EXPECT_EQ(run.result["echo"], nlohmann::json::parse(R"(["msg","again"])"));
            EXPECT_TRUE(run.result["closed"].is_null()) << run.result.dump();
        }
    }
}

// A client that answers pings but never connects to the namespace is closed
// after the connect time-out.
TEST_F(SocketIoClient, closes_a_session_that_never_connects_to_the_namespace) {
    for (std::string transport : {"polling", "websocket"}) {
        SCOPED_TRACE(transport);
        std::vector<RunResult> runs = {run_engine_client(fixture.port(), transport, "silent")};
        if (python_client_available()) runs.push_back(run_python_client(fixture.port(), transport, "silent"));
        for (auto& run : runs) {
            ASSERT_EQ(run.exit_code, 0) << run.result.dump();
            // The two scripts name this field differently, and `value` reads an absent one as
            // false. The check makes sure that the client did get in, so the close that follows is
            // not a refused connection.
            EXPECT_TRUE(run.result.value("opened", false) || run.result.value("connected", false)) << run.result.dump();
            EXPECT_FALSE(run.result["closed"].is_null()) << run.result.dump();
        }
    }
    EXPECT_EQ(fixture.socket_io->session_count(), 0u);
}

// A second WebSocket naming a session that has upgraded already gets its
// handshake and is closed; the upgraded one goes on.
TEST_F(SocketIoClient, a_second_websocket_on_an_upgraded_session_is_accepted_and_closed) {
    auto run = run_peer("node " + (peers_dir() / "second_websocket.js").string() + " " + url(fixture.port()));
    ASSERT_EQ(run.exit_code, 0) << run.result.dump();
    auto& second = run.result["second"];
    EXPECT_TRUE(run.result["upgraded"].get<bool>());
    EXPECT_TRUE(second["opened"].get<bool>()) << run.result.dump();
    // A null status means that the WebSocket handshake was not turned down with an HTTP error. The
    // close comes afterwards with code 1000, a normal closure, and without a single message sent.
    EXPECT_TRUE(second["status"].is_null()) << run.result.dump();
    EXPECT_EQ(second["code"], 1000) << run.result.dump();
    EXPECT_EQ(second["messages"], nlohmann::json::array());
    // The raw packet as the first WebSocket receives it: 4 marks an Engine.IO message and 2 a
    // Socket.IO event.
    EXPECT_EQ(run.result["echo"], R"(42["msg","still here"])");
    EXPECT_TRUE(eventually([&] { return fixture.socket_io->session_count() == 0; }));
}

TEST_F(SocketIoClient, refuses_a_foreign_origin) {
    for (std::string mode : {"polling", "websocket"}) {
        SCOPED_TRACE(mode);
        auto run = run_client(fixture.port(), mode, "http://evil.example");
        // A refused connection is a result the script reports, not a failure of the script, so it
        // still exits with 0.
        EXPECT_EQ(run.exit_code, 0) << run.result.dump();
        EXPECT_FALSE(run.result["connected"].get<bool>());
        EXPECT_FALSE(run.result["error"].is_null());
    }
    EXPECT_EQ(fixture.socket_io->session_count(), 0u);
}

TEST_F(SocketIoClient, accepts_an_allowed_origin_and_the_listeners_own) {
    auto port = std::to_string(fixture.port());
    struct Case {
        std::string origin;
        bool connects;
    };
    // The server's own origin has to match in scheme, host and port, so the real host with port 1,
    // or with https, is refused. The last origin begins with the server's own and goes on, so
    // comparing only the beginning would wrongly accept it.
    for (const auto& c : std::vector<Case>{{"https://velmora.localhost", true},
                                          {"http://127.0.0.1:" + port, true},
                                          {"http://localhost:" + port, true},
                                          {"http://[::1]:" + port, true},
                                          {"http://127.0.0.1:1", false},
                                          {"https://127.0.0.1:" + port, false},
                                          {"http://127.0.0.1:" + port + ".evil.example", false}}) {
        for (std::string mode : {"polling", "websocket"}) {
            SCOPED_TRACE(c.origin + " " + mode);
            auto run = run_client(fixture.port(), mode, c.origin);
            EXPECT_EQ(run.exit_code, 0) << run.result.dump();
            EXPECT_EQ(run.result["connected"].get<bool>(), c.connects) << run.result.dump();
        }
    }
}

}  // namespace
}  // namespace velmora::test
