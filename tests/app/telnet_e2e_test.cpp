// Telnet terminals driven end to end by the real npm socket.io client through
// the server's socket.io endpoint, against telnetd and a non-Telnet service.
#include <gtest/gtest.h>

#include "app/http/socket_io.hpp"
#include "base/dao/dao_session_record.hpp"
#include "base/db_fixture.hpp"
#include "http_fixture.hpp"
#include "remote/telnet/gate/telnet_session_gate.hpp"
#include "remote/telnet/handle_telnet.hpp"
#include "remote/telnet_peers.hpp"
#include "support/async.hpp"
#include "support/node_client.hpp"
#include "support/ws_bridge.hpp"

namespace velmora::test {
namespace telnet_e2e_test {

using nlohmann::json;
namespace ct = entity::config_telnet;

#define REQUIRE_PEERS(telnetd)                                                                                          \
    if (!NodeClient::available()) GTEST_SKIP() << "socket.io-client is not installed: run npm install in tests/peers"; \
    if (!TelnetdServer::available()) GTEST_SKIP() << "telnetd or socat is not installed (scripts/install-deps.sh)";    \
    if (!(telnetd).ready()) GTEST_SKIP() << "telnetd behind socat could not start"

// The Telnet handle behind the server's socket.io endpoint, with devices on
// 127.0.0.1 that log in as "tester".
class TelnetE2e : public DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        start_database();
    }
    void add(const std::string& id, std::uint16_t port, const std::function<void(ct::Model&)>& edit = {}) {
        auto device = entity::device::make_default();
        device.id = id;
        device.name = id;
        device.host = "127.0.0.1";
        auto config = ct::make_default();
        entity::ConfigTermBase base;
        base.port = port;
        base.username = "tester";
        base.password = "s3cret";
        entity::set_base(config, base);
        if (edit) edit(config);
        rows.emplace(id, std::pair{device, config});
    }
    NodeClient& start() {
        auto records = std::make_shared<SessionRecordService>(started_app_config(), started<SessionRecordDao>());
        auto ws = std::make_shared<WsManager>();
        handle = std::make_shared<HandleTelnet>(
            ws,
            [this](std::string id) -> boost::asio::awaitable<std::optional<Shared<entity::device::Model>>> {
                if (!rows.count(id)) co_return std::nullopt;
                co_return Shared(rows.at(id).first);
            },
            [this](const std::string& id) -> std::optional<Shared<ct::Model>> {
                if (!rows.count(id)) return std::nullopt;
                return Shared(rows.at(id).second);
            },
            records, std::make_shared<TelnetService>(ws, nullptr));
        run_async(handle->start());
        server.socket_io = std::make_shared<http::SocketIoEndpoint>(http::SocketIoOptions{});
        server.socket_io->set_listener(std::make_shared<ToManager>(ws));
        server.warmup->ready = true;
        server.start(nullptr);
        client.emplace(server.port());
        EXPECT_TRUE(client->wait([](const json& l) { return l.contains("connected"); }));
        return *client;
    }
    void open(const std::string& session, const std::string& device) {
        client->emit(term_msg(10, session, json{{"deviceId", device}, {"size", term_size(24, 80)}}));
    }

    std::map<std::string, std::pair<entity::device::Model, ct::Model>> rows;
    std::shared_ptr<HandleTelnet> handle;
    ServerFixture server;
    std::optional<NodeClient> client;
};

TEST_F(TelnetE2e, a_telnet_terminal_over_the_socket) {
    TelnetdServer telnetd;
    REQUIRE_PEERS(telnetd);
    ScriptedPeer ssh([](PeerConn& c) {
        c.send("SSH-2.0-OpenSSH_9.2p1\r\n");
        c.wait_for("never", std::chrono::seconds(3));
    });
    add("router", telnetd.port());
    add("sshbox", ssh.port());
    auto& client = start();

    open("t1", "router");
    ASSERT_TRUE(client.wait_msg(10, "t1"));
    // Logged in with the stored credentials, then typed into.
    ASSERT_TRUE(client.wait_bytes(13, "t1", "R1# "));
    client.emit(term_msg(12, "t1", "echo tel''net-$((6*7))\r"));
    ASSERT_TRUE(client.wait_bytes(13, "t1", "telnet-42"));
    client.emit(term_msg(13, "t1", term_size(30, 100)));
    client.emit(term_msg(12, "t1", "stty size\r"));
    ASSERT_TRUE(client.wait_bytes(13, "t1", "30 100"));
    client.emit(term_msg(11, "t1"));
    EXPECT_TRUE(client.wait_msg(11, "t1"));
    // Each step with its progress, as the user interface shows it.
    std::vector<std::pair<int, double>> steps;
    for (const auto& l : client.lines()) {
        if (!l.contains("msg") || l["msg"]["type"] != 14 || l["msg"]["session_id"] != "t1") continue;
        steps.emplace_back(l["msg"]["payload"]["step_type"].get<int>(), l["msg"]["payload"]["progress"].get<double>());
    }
    EXPECT_EQ(steps, (std::vector<std::pair<int, double>>{{100, 0}, {101, 20}, {102, 40}, {103, 60}, {104, 80}, {200, 100}}));

    open("t2", "sshbox");
    auto failed = client.wait([](const json& l) {
        return l.contains("msg") && l["msg"]["type"] == 14 && l["msg"]["session_id"] == "t2" &&
               l["msg"]["payload"]["step_type"] == 301;
    });
    ASSERT_TRUE(failed);
    EXPECT_EQ((*failed)["msg"]["payload"]["data"], "Telnet probe failed: remote endpoint is not a telnet service");
    EXPECT_TRUE(client.wait_msg(11, "t2"));
}

// A Linux host seen a second time: "Last login: ..." and the banner after the
// password, a "$ " prompt, then the host asks "Password: " by itself. The
// stored password goes out once, at the login prompt, and never again: the
// login ends at the shell prompt, or, when no prompt pattern matches, a few
// lines after the password; the user's own typing ends it too.
TEST_F(TelnetE2e, auto_login_types_nothing_after_the_login) {
    TelnetdServer telnetd("telnet_login_linux.sh");
    REQUIRE_PEERS(telnetd);
    add("linux", telnetd.port());
    add("odd-prompt", telnetd.port(), [](ct::Model& c) {
        c.prompt_pri_pattern = "NEVER-SEEN-1";
        c.prompt_alt_pattern = "NEVER-SEEN-2";
    });
    auto& client = start();
    for (const std::string id : {"linux", "odd-prompt"}) {
        open(id, id);
        ASSERT_TRUE(client.wait_bytes(13, id, "tester@testhost:~$ ", std::chrono::seconds(15))) << id;
        // The host's own "Password: " comes two seconds after the login.
        // The host's own "Password: " after the login's one; an automatic
        // answer would go out before this output is forwarded.
        ASSERT_TRUE(eventually([&] {
            const auto out = client.bytes(13, id);
            const auto prompt = out.find("tester@testhost:~$ ");
            return prompt != std::string::npos && out.find("\r\nPassword: ", prompt) != std::string::npos;
        }, std::chrono::seconds(10))) << id;
        client.emit(term_msg(12, id, "\recho typed-$((2+3)); history\r"));
        ASSERT_TRUE(client.wait_bytes(13, id, "typed-5")) << id;
        ASSERT_TRUE(client.wait_bytes(13, id, "history\r\n")) << id;
        client.emit(term_msg(12, id, "echo done-$((1+1))\r"));
        ASSERT_TRUE(client.wait_bytes(13, id, "done-2")) << id;
        const auto out = client.bytes(13, id);
        EXPECT_EQ(out.find("s3cret"), std::string::npos) << id << ": " << out;
        EXPECT_EQ(out.find("command not found"), std::string::npos) << id << ": " << out;
        // The history holds only what the user typed.
        const auto history = out.substr(out.find("history\r\n"));
        EXPECT_EQ(history.find("tester\r\n"), std::string::npos) << id << ": " << history;
        client.emit(term_msg(11, id));
        EXPECT_TRUE(client.wait_msg(11, id));
    }
}

// Two terminals on one socket for a device that takes one session: the second
// open waits for the slot while the close of the first, sent on the same
// socket behind it, is read and frees it.
TEST_F(TelnetE2e, a_waiting_open_does_not_hold_up_the_socket) {
    TelnetdServer telnetd;
    REQUIRE_PEERS(telnetd);
    add("single", telnetd.port(), [](ct::Model& c) { c.max_sessions = 1; });
    auto& client = start();
    open("s1", "single");
    ASSERT_TRUE(client.wait_msg(10, "s1"));
    ASSERT_TRUE(client.wait_bytes(13, "s1", "R1# ", std::chrono::seconds(15)));
    open("s2", "single");
    const auto key = telnet::TelnetSessionGate::key("127.0.0.1", telnetd.port());
    ASSERT_TRUE(eventually([&] { return telnet::TelnetSessionGate::global().has_waiters(key); }));
    // Input for the open session still goes through meanwhile.
    client.emit(term_msg(12, "s1", "echo first-$((3*3))\r"));
    ASSERT_TRUE(client.wait_bytes(13, "s1", "first-9"));
    client.emit(term_msg(11, "s1"));
    EXPECT_TRUE(client.wait_msg(11, "s1"));
    ASSERT_TRUE(client.wait_msg(10, "s2", std::chrono::seconds(10)));
    ASSERT_TRUE(client.wait_bytes(13, "s2", "R1# ", std::chrono::seconds(15)));
    client.emit(term_msg(12, "s2", "echo second-$((4*4))\r"));
    EXPECT_TRUE(client.wait_bytes(13, "s2", "second-16"));
}

}  // namespace
}  // namespace velmora::test
