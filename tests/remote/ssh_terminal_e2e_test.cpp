// An SSH terminal driven end to end by the real npm socket.io client: the
// socket endpoint, the SSH handles, the session factory and a real sshd.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "app/http/route_registry.hpp"
#include "app/http/router.hpp"
#include "app/http_fixture.hpp"
#include "base/dao/dao_session_record.hpp"
#include "platform/service/service_session_record.hpp"
#include "platform/web/ws/ws_manager.hpp"
#include "remote/ssh/handle_ssh.hpp"
#include "remote/ssh/service_ssh.hpp"
#include "remote/ssh/service_ssh_history.hpp"
#include "ssh_fixture.hpp"
#include "support/node_client.hpp"
#include "support/ws_bridge.hpp"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;


class SshTerminalE2e : public SshTest {
protected:
    void SetUp() override {
        if (!NodeClient::available()) GTEST_SKIP() << "socket.io-client is not installed: run npm install in tests/peers";
        SshTest::SetUp();
        records = std::make_shared<SessionRecordService>(started_app_config(), started<SessionRecordDao>());
        ws = std::make_shared<WsManager>();
        history = std::make_shared<SshHistoryService>(factory, devices, configs);
        service = std::make_shared<SshService>(ws, devices, history);
        handle = std::make_shared<HandleSsh>(ws, devices, configs, records, service, factory);
        auth = std::make_shared<HandleSshAuth>(ws, factory);
        run_async(handle->start());
        run_async(auth->start());
        server.socket_io = std::make_shared<http::SocketIoEndpoint>(http::SocketIoOptions{});
        server.socket_io->set_listener(std::make_shared<ToManager>(ws));
        server.warmup->ready = true;
        // The HTTP routes too: the command history route answers from the
        // cache that the terminal's open filled.
        app.add(service);
        http::WebServerOptions options;
        options.port = 0;
        options.registry = &app;
        server.start(std::make_shared<http::Router>(http::registered_route_sets()), options);
    }

    // The open steps of `session` seen so far, as step types.
    static std::vector<int> steps(NodeClient& client, const std::string& session) {
        std::vector<int> out;
        for (const auto& l : client.lines()) {
            if (l.contains("msg") && l["msg"]["type"] == 24 && l["msg"]["session_id"] == session) {
                out.push_back(l["msg"]["payload"]["step_type"]);
            }
        }
        return out;
    }

    std::shared_ptr<SessionRecordService> records;
    std::shared_ptr<WsManager> ws;
    std::shared_ptr<SshHistoryService> history;
    std::shared_ptr<SshService> service;
    std::shared_ptr<HandleSsh> handle;
    std::shared_ptr<HandleSshAuth> auth;
    ServerFixture server;
};

TEST_F(SshTerminalE2e, the_interface_opens_types_resizes_reads_and_closes_a_terminal) {
    // The sessions' HISTFILE points at a history that the headless load reads.
    Sshd sshd("SetEnv HISTFILE=%D/hist");
    REQUIRE_SSHD(sshd);
    std::ofstream(sshd.dir() / "hist") << ": 1700000000:0;ls -la\nuname -a  \n\n";
    auto id = device_for(sshd, "lab");

    NodeClient client(server.port());
    ASSERT_TRUE(client.wait([](const json& l) { return l.contains("connected"); }));
    client.emit(term_msg(20, "t1", json{{"size", term_size(24, 80)}, {"deviceId", id}}));

    // The unknown host key is put to the user; the answer trusts it for good.
    auto prompt = client.wait([](const json& l) {
        return l.contains("msg") && l["msg"]["type"] == 24 && l["msg"]["payload"]["step_type"] == 220;
    });
    ASSERT_TRUE(prompt);
    auto fp = (*prompt)["msg"]["payload"]["data"];
    EXPECT_EQ(fp["sha256"], sshd.host_sha256());
    EXPECT_EQ(fp["reason"], 1);
    client.emit(json{{"type", 30}, {"session_id", ""},
                     {"payload", {{"data", {{"code", 10}, {"request_id", fp["request_id"]}}}}}});

    ASSERT_TRUE(client.wait_msg(20, "t1", std::chrono::seconds(30)));
    EXPECT_EQ(steps(client, "t1"), (std::vector<int>{100, 101, 102, 103, 220, 104, 200, 300}));
    EXPECT_TRUE(known->find_by_host_port("127.0.0.1", sshd.port()));

    // The device's remote command history was loaded, headless, before the
    // terminal opened (HISTFILE first; home files may follow), and the
    // interface reads it over HTTP.
    auto answer = json::parse(http_request(server.port(), "GET", "/ssh/cmd/history/" + id, {}, "").body);
    EXPECT_EQ(answer["code"], 200);
    auto lines = answer["data"];
    ASSERT_TRUE(lines.is_array());
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "ls -la");
    EXPECT_EQ(lines[1], "uname -a");

    client.emit(term_msg(22, "t1", "stty size\r"));
    ASSERT_TRUE(client.wait_bytes(23, "t1", "24 80"));
    client.emit(term_msg(23, "t1", term_size(40, 120)));
    client.emit(term_msg(22, "t1", "stty size\r"));
    ASSERT_TRUE(client.wait_bytes(23, "t1", "40 120"));

    // A long output arrives whole and in order.
    client.emit(term_msg(22, "t1", "seq 1 50000; echo END-OF-SEQ\r"));
    ASSERT_TRUE(client.wait_bytes(23, "t1", "50000\r\nEND-OF-SEQ\r\n", std::chrono::seconds(30)));
    auto out = client.bytes(23, "t1");
    auto first = out.find("\r1\r\n2\r\n3\r\n");
    ASSERT_NE(first, std::string::npos) << json(out.substr(out.find("seq 1"), 300)).dump();
    std::string expected;
    for (int i = 1; i <= 50000; ++i) expected += std::to_string(i) + "\r\n";
    EXPECT_EQ(out.substr(first + 1, expected.size()), expected);

    // The login output named the system: it is on the device now.
    ASSERT_TRUE(client.wait_msg(25, "t1"));
    auto os = run(devices->find_by_id(id));
    EXPECT_NE(os->read()->os_type, 0);
    EXPECT_NE(os->read()->os_type, 700);

    client.emit(term_msg(21, "t1"));
    ASSERT_TRUE(client.wait_msg(21, "t1"));
    EXPECT_TRUE(eventually([&] { return factory->counts().channels == 0 && factory->counts().shared == 0; }));

    // Recorded as asciicast, readable only by its owner.
    auto cast_dir = records->record_dir();
    std::vector<fs::path> casts;
    for (const auto& e : fs::directory_iterator(cast_dir)) casts.push_back(e.path());
    ASSERT_EQ(casts.size(), 1u);
    struct stat st {};
    ::stat(casts[0].c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    EXPECT_NE(sshd_read_file(casts[0]).find("END-OF-SEQ"), std::string::npos);
}

TEST_F(SshTerminalE2e, closing_while_the_host_key_prompt_waits_cancels_the_open) {
    Sshd sshd;
    REQUIRE_SSHD(sshd);
    auto id = device_for(sshd, "lab");
    NodeClient client(server.port());
    ASSERT_TRUE(client.wait([](const json& l) { return l.contains("connected"); }));
    client.emit(term_msg(20, "t2", json{{"size", term_size(24, 80)}, {"deviceId", id}}));
    ASSERT_TRUE(client.wait([](const json& l) {
        return l.contains("msg") && l["msg"]["type"] == 24 && l["msg"]["payload"]["step_type"] == 220;
    }));
    client.emit(term_msg(21, "t2"));
    EXPECT_TRUE(eventually([&] {
        auto n = factory->counts();
        return n.channels + n.pending + n.inboxes + n.auth_requests + n.shared == 0;
    }));
    EXPECT_FALSE(client.wait_msg(20, "t2", std::chrono::milliseconds(300)));
    EXPECT_FALSE(known->find_by_host_port("127.0.0.1", sshd.port()));

    // Bad requests get no terminal and leave nothing registered.
    client.emit(term_msg(20, "t3", json{{"size", term_size(24, 80)}, {"deviceId", "no-such-device"}}));
    client.emit(term_msg(20, "", json{{"size", term_size(24, 80)}, {"deviceId", id}}));
    client.emit(term_msg(22, "t9", "echo dropped\r"));
    EXPECT_FALSE(client.wait_msg(24, "t3", std::chrono::milliseconds(300)));
    EXPECT_EQ(factory->counts().pending, 0u);
}

TEST_F(SshTerminalE2e, a_socket_that_goes_away_cancels_its_opening_terminal) {
    Sshd sshd;
    REQUIRE_SSHD(sshd);
    auto id = device_for(sshd, "lab");
    {
        NodeClient client(server.port());
        ASSERT_TRUE(client.wait([](const json& l) { return l.contains("connected"); }));
        client.emit(term_msg(20, "t4", json{{"size", term_size(24, 80)}, {"deviceId", id}}));
        ASSERT_TRUE(client.wait([](const json& l) {
            return l.contains("msg") && l["msg"]["type"] == 24 && l["msg"]["payload"]["step_type"] == 220;
        }));
        client.command({{"close", true}});
    }
    EXPECT_TRUE(eventually([&] {
        auto n = factory->counts();
        return n.channels + n.pending + n.inboxes + n.auth_requests + n.shared == 0;
    }));
}

}  // namespace
}  // namespace velmora::test
