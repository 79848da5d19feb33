// A Telnet terminal driven end to end by the real npm socket.io client through
// the server's socket.io endpoint, against telnetd and a non-Telnet service.
#include <gtest/gtest.h>

#include "app/http/socket_io.hpp"
#include "base/dao/dao_session_record.hpp"
#include "base/db_fixture.hpp"
#include "http_fixture.hpp"
#include "remote/telnet/handle_telnet.hpp"
#include "remote/telnet_peers.hpp"
#include "support/async.hpp"
#include "support/node_client.hpp"
#include "support/ws_bridge.hpp"

namespace velmora::test {
namespace {

using nlohmann::json;
namespace ct = entity::config_telnet;


class TelnetE2e : public DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        start_database();
    }
};

TEST_F(TelnetE2e, a_telnet_terminal_over_the_socket) {
    if (!NodeClient::available()) GTEST_SKIP() << "socket.io-client is not installed: run npm install in tests/peers";
    if (!TelnetdServer::available()) GTEST_SKIP() << "telnetd or socat is not installed (scripts/install-deps.sh)";
    TelnetdServer telnetd;
    if (!telnetd.ready()) GTEST_SKIP() << "telnetd behind socat could not start";
    ScriptedPeer ssh([](PeerConn& c) {
        c.send("SSH-2.0-OpenSSH_9.2p1\r\n");
        c.wait_for("never", std::chrono::seconds(3));
    });

    auto records = std::make_shared<SessionRecordService>(started_app_config(), started<SessionRecordDao>());
    auto ws = std::make_shared<WsManager>();
    std::map<std::string, std::pair<entity::device::Model, ct::Model>> rows;
    auto add = [&](const std::string& id, std::uint16_t port) {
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
        rows.emplace(id, std::pair{device, config});
    };
    add("router", telnetd.port());
    add("sshbox", ssh.port());
    auto handle = std::make_shared<HandleTelnet>(
        ws,
        [&](std::string id) -> boost::asio::awaitable<std::optional<Shared<entity::device::Model>>> {
            if (!rows.count(id)) co_return std::nullopt;
            co_return Shared(rows.at(id).first);
        },
        [&](const std::string& id) -> std::optional<Shared<ct::Model>> {
            if (!rows.count(id)) return std::nullopt;
            return Shared(rows.at(id).second);
        },
        records, std::make_shared<TelnetService>(ws, nullptr));
    run_async(handle->start());

    ServerFixture server;
    server.socket_io = std::make_shared<http::SocketIoEndpoint>(http::SocketIoOptions{});
    server.socket_io->set_listener(std::make_shared<ToManager>(ws));
    server.warmup->ready = true;
    server.start(nullptr);

    NodeClient client(server.port());
    ASSERT_TRUE(client.wait([](const json& l) { return l.contains("connected"); }));
    client.emit(term_msg(10, "t1", json{{"deviceId", "router"}, {"size", term_size(24, 80)}}));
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

    client.emit(term_msg(10, "t2", json{{"deviceId", "sshbox"}, {"size", term_size(24, 80)}}));
    auto failed = client.wait([](const json& l) {
        return l.contains("msg") && l["msg"]["type"] == 14 && l["msg"]["session_id"] == "t2" &&
               l["msg"]["payload"]["step_type"] == 301;
    });
    ASSERT_TRUE(failed);
    EXPECT_EQ((*failed)["msg"]["payload"]["data"], "Telnet probe failed: remote endpoint is not a telnet service");
    EXPECT_TRUE(client.wait_msg(11, "t2"));
}

}  // namespace
}  // namespace velmora::test
