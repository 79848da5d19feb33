// The socket.io endpoint against the real npm socket.io client.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "app/http/socket_io.hpp"
#include "core/error.hpp"
#include "http_fixture.hpp"

namespace velmora::test {
namespace {

namespace asio = boost::asio;

// Echoes every "msg" back to its socket, binary attachments included.
class EchoListener : public http::SocketListener {
public:
    asio::awaitable<void> on_msg(std::shared_ptr<WsSocket> socket, http::SocketMessage msg) override {
        if (msg.attachments.empty()) {
            socket->emit("msg", msg.data);
        } else {
            socket->emit_binary("msg", msg.data, std::move(msg.attachments));
        }
        co_return;
    }
};

std::filesystem::path peers_dir() { return std::filesystem::path(VELMORA_SOURCE_DIR) / "tests" / "peers"; }

struct RunResult {
    int exit_code;
    nlohmann::json result;
};

RunResult run_client(std::uint16_t port, const std::string& mode, const std::string& origin = {}) {
    auto script = peers_dir() / "socketio_client.js";
    std::string cmd = "node " + script.string() + " http://127.0.0.1:" + std::to_string(port) + " " + mode;
    if (!origin.empty()) cmd += " '" + origin + "'";
    cmd += " 2>&1";
    FILE* pipe = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    while (auto n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    int status = pclose(pipe);
    auto line = out.substr(0, out.find('\n'));
    auto parsed = nlohmann::json::parse(line, nullptr, false);
    if (parsed.is_discarded()) throw Error("socket.io client printed: " + out);
    return {WEXITSTATUS(status), parsed};
}

class SocketIoClient : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(peers_dir() / "node_modules" / "socket.io-client")) {
            GTEST_SKIP() << "socket.io-client is not installed: run npm install in tests/peers";
        }
        fixture.socket_io = std::make_shared<http::SocketIoEndpoint>(http::SocketIoOptions{});
        fixture.socket_io->set_listener(std::make_shared<EchoListener>());
        fixture.warmup->ready = true;
        fixture.start(nullptr);
    }
    ServerFixture fixture;
};

TEST_F(SocketIoClient, echoes_text_and_binary_over_both_transports) {
    for (std::string mode : {"polling", "websocket"}) {
        SCOPED_TRACE(mode);
        auto run = run_client(fixture.port(), mode);
        ASSERT_EQ(run.exit_code, 0) << run.result.dump();
        auto& r = run.result;
        EXPECT_TRUE(r["connected"].get<bool>());
        EXPECT_EQ(r["transport"], "websocket");
        EXPECT_EQ(r["text"], nlohmann::json::parse(R"({"type":22,"session_id":"s1","payload":{"data":"héllo"}})"));
        EXPECT_EQ(r["binary"], nlohmann::json::parse(R"({"type":81,"session_id":"s2","bytes":[0,1,2,255]})"));
    }
}

TEST_F(SocketIoClient, refuses_a_foreign_origin) {
    for (std::string mode : {"polling", "websocket"}) {
        SCOPED_TRACE(mode);
        auto run = run_client(fixture.port(), mode, "http://evil.example");
        EXPECT_EQ(run.exit_code, 0) << run.result.dump();
        EXPECT_FALSE(run.result["connected"].get<bool>());
        EXPECT_FALSE(run.result["error"].is_null());
    }
    EXPECT_EQ(fixture.socket_io->session_count(), 0u);
}

TEST_F(SocketIoClient, accepts_an_allowed_origin) {
    auto run = run_client(fixture.port(), "polling", "https://velmora.localhost");
    EXPECT_EQ(run.exit_code, 0) << run.result.dump();
    EXPECT_TRUE(run.result["connected"].get<bool>());
}

}  // namespace
}  // namespace velmora::test
