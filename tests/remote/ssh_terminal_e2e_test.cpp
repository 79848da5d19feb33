// An SSH terminal driven end to end by the real npm socket.io client: the
// socket endpoint, the SSH handles, the session factory and a real sshd.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "app/http/route_registry.hpp"
#include "app/http/router.hpp"
#include "app/http_fixture.hpp"
#include "base/dao/dao_session_record.hpp"
#include "platform/service/service_device_type.hpp"
#include "platform/service/service_session_record.hpp"
#include "platform/web/ws/ws_manager.hpp"
#include "remote/rdp/handle_rdp.hpp"
#include "remote/rdp/service_rdp.hpp"
#include "remote/ssh/handle_ssh.hpp"
#include "remote/ssh/service_ssh.hpp"
#include "remote/ssh/service_ssh_history.hpp"
#include "ssh_fixture.hpp"
#include "support/node_client.hpp"
#include "support/ws_bridge.hpp"

namespace velmora::test {
namespace ssh_terminal_e2e_test {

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
        // The remote desktop's handle shares the socket: its opens end the
        // same way.
        rdp = std::make_shared<HandleRdp>(ws, devices, app.require<ConfigRdpService>(), std::make_shared<RdpService>(ws),
                                          known);
        run_async(handle->start());
        run_async(auth->start());
        run_async(rdp->start());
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

    // The failure steps of `session` so far (SSH: 500 and up on type 24;
    // RDP: 300 to 399 on type 84).
    static std::vector<json> failures(NodeClient& client, const std::string& session, bool rdp = false) {
        std::vector<json> out;
        for (const auto& l : client.lines()) {
            if (!l.contains("msg") || l["msg"]["session_id"] != session || l["msg"]["type"] != (rdp ? 84 : 24)) continue;
            int step = l["msg"]["payload"]["step_type"];
            if (rdp ? (step >= 300 && step < 400) : step >= 500) out.push_back(l["msg"]["payload"]);
        }
        return out;
    }
    static void answer(NodeClient& client, const json& prompt, int code) {
        client.emit(json{{"type", 30}, {"session_id", ""},
                         {"payload", {{"data", {{"code", code}, {"request_id", prompt["msg"]["payload"]["data"]["request_id"]}}}}}});
    }
    std::optional<json> host_key_prompt(NodeClient& client, const std::string& session) {
        return client.wait([&](const json& l) {
            return l.contains("msg") && l["msg"]["type"] == 24 && l["msg"]["session_id"] == session &&
                   l["msg"]["payload"]["step_type"] == 220;
        });
    }

    std::shared_ptr<SessionRecordService> records;
    std::shared_ptr<WsManager> ws;
    std::shared_ptr<SshHistoryService> history;
    std::shared_ptr<SshService> service;
    std::shared_ptr<HandleSsh> handle;
    std::shared_ptr<HandleSshAuth> auth;
    std::shared_ptr<HandleRdp> rdp;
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

    // The login output named the system as the detector names the banner
    // before the first command (a Telnet login names it the same): it is on
    // the device now.
    ASSERT_TRUE(client.wait_msg(25, "t1"));
    json named;
    for (const auto& l : client.lines())
        if (l.contains("msg") && l["msg"]["type"] == 25 && l["msg"]["session_id"] == "t1") named = l["msg"]["payload"];
    const auto banner = out.substr(0, out.find("stty size"));
    ASSERT_TRUE(named.is_number()) << named;
    EXPECT_EQ(named.get<int>(), match_device_os_from_banner(banner)) << banner;
    auto os = run(devices->find_by_id(id));
    EXPECT_EQ(os->read()->os_type, named.get<int>());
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
    // Its own client gave it up: it ends without a word.
    EXPECT_FALSE(client.wait_msg(20, "t2", std::chrono::milliseconds(300)));
    EXPECT_TRUE(failures(client, "t2").empty()) << json(failures(client, "t2"));
    EXPECT_FALSE(known->find_by_host_port("127.0.0.1", sshd.port()));

    // Bad requests get no terminal and leave nothing registered.
    client.emit(term_msg(20, "t3", json{{"size", term_size(24, 80)}, {"deviceId", "no-such-device"}}));
    client.emit(term_msg(20, "", json{{"size", term_size(24, 80)}, {"deviceId", id}}));
    client.emit(term_msg(22, "t9", "echo dropped\r"));
    EXPECT_FALSE(client.wait_msg(20, "t3", std::chrono::milliseconds(300)));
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

// Each open that fails ends with exactly one failure step carrying the
// error's text, and no opened event.
TEST_F(SshTerminalE2e, every_failing_open_ends_with_one_failure_step_carrying_its_text) {
    Sshd jump;
    REQUIRE_SSHD(jump);
    trust(jump);
    // Session channels refused, everything else allowed.
    Sshd no_sessions("Match all\n  MaxSessions 0");
    REQUIRE_SSHD(no_sessions);
    trust(no_sessions);

    auto jump_id = device_for(jump, "jump");
    DeviceSetup closed;
    closed.port = free_port();
    closed.user = "nobody";
    closed.jump = jump_id;
    DeviceSetup offline;
    offline.user = "nobody";
    offline.jump = std::string("no-such-jump");
    auto looping = device(DeviceSetup{});
    set_jump(looping, looping);
    // Ten hops whose last one leads back into the chain.
    std::vector<std::string> hops;
    for (int i = 0; i < 10; ++i) hops.push_back(device(DeviceSetup{}));
    for (int i = 0; i < 10; ++i) set_jump(hops[static_cast<std::size_t>(i)], hops[i < 9 ? static_cast<std::size_t>(i) + 1 : 5]);

    struct Case {
        const char* session;
        std::string device_id;
        int type;          // 20 SSH, 80 RDP
        int step;          // the failure step
        std::string text;  // its data starts so
    } cases[] = {
        {"refused-channel", device_for(no_sessions, "no sessions"), 20, 504, "SSH open channel failed: "},
        {"closed-behind-jump", device(closed), 20, 500,
         "Failed to open jump channel via 127.0.0.1 to 127.0.0.1:" + std::to_string(closed.port) + ": "},
        {"missing-jump", device(offline), 20, 500, "Jump host device no-such-jump not found"},
        {"jump-cycle", looping, 20, 500, "Jump host chain has a cycle at device " + looping},
        {"ten-hops", hops[0], 20, 500, "Jump host chain exceeds 8 hops"},
        {"unknown-ssh", "no-such-device", 20, 500, "device not found for device_id: no-such-device"},
        {"unknown-rdp", "no-such-device", 80, 300, "device not found for device_id: no-such-device"},
    };
    NodeClient client(server.port());
    ASSERT_TRUE(client.wait([](const json& l) { return l.contains("connected"); }));
    for (const auto& c : cases) {
        client.emit(term_msg(c.type, c.session, json{{"size", term_size(24, 80)}, {"deviceId", c.device_id}}));
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.session);
        const bool rdp_open = c.type == 80;
        ASSERT_TRUE(eventually([&] { return !failures(client, c.session, rdp_open).empty(); }, std::chrono::seconds(30)))
            << json(client.lines()).dump();
    }
    // Nothing follows the failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.session);
        auto f = failures(client, c.session, c.type == 80);
        ASSERT_EQ(f.size(), 1u) << json(f).dump();
        EXPECT_EQ(f[0]["step_type"], c.step);
        std::string text = f[0]["data"];
        EXPECT_EQ(text.rfind(c.text, 0), 0u) << text;
        if (c.text.back() == ' ') EXPECT_GT(text.size(), c.text.size()) << "the cause is named";
        EXPECT_FALSE(client.wait_msg(c.type, c.session, std::chrono::milliseconds(1)));
    }
    EXPECT_TRUE(eventually([&] {
        auto n = factory->counts();
        return n.channels + n.pending + n.inboxes + n.auth_requests == 0;
    }));
}

// A second socket that uses the same session id touches nothing of the
// first: neither its close nor its own terminal cancels the first open,
// and each recording keeps its own session's output under its own device.
TEST_F(SshTerminalE2e, another_socket_reusing_a_session_id_changes_nothing_of_the_first) {
    Sshd alpha_sshd;
    REQUIRE_SSHD(alpha_sshd);
    Sshd beta_sshd;
    REQUIRE_SSHD(beta_sshd);
    trust(beta_sshd);
    auto alpha = device_for(alpha_sshd, "alpha");
    auto beta = device_for(beta_sshd, "beta");

    NodeClient a(server.port()), b(server.port());
    ASSERT_TRUE(a.wait([](const json& l) { return l.contains("connected"); }));
    ASSERT_TRUE(b.wait([](const json& l) { return l.contains("connected"); }));
    a.emit(term_msg(20, "same", json{{"size", term_size(24, 80)}, {"deviceId", alpha}}));
    auto prompt = host_key_prompt(a, "same");
    ASSERT_TRUE(prompt);

    // B closes "its" session while A's open waits, then opens one of its own.
    b.emit(term_msg(21, "same"));
    b.emit(term_msg(20, "same", json{{"size", term_size(30, 100)}, {"deviceId", beta}}));
    ASSERT_TRUE(b.wait_msg(20, "same", std::chrono::seconds(30)));

    answer(a, *prompt, 9);
    ASSERT_TRUE(a.wait_msg(20, "same", std::chrono::seconds(30)));
    EXPECT_TRUE(failures(a, "same").empty()) << json(failures(a, "same"));

    a.emit(term_msg(22, "same", "echo ALPHA-$((6*7))\r"));
    b.emit(term_msg(22, "same", "echo BETA-$((6*7))\r"));
    ASSERT_TRUE(a.wait_bytes(23, "same", "ALPHA-42"));
    ASSERT_TRUE(b.wait_bytes(23, "same", "BETA-42"));
    // B's terminal ends while A's goes on.
    b.emit(term_msg(21, "same"));
    ASSERT_TRUE(b.wait_msg(21, "same"));
    a.emit(term_msg(22, "same", "echo AFTER-$((6*7))\r"));
    ASSERT_TRUE(a.wait_bytes(23, "same", "AFTER-42"));
    EXPECT_FALSE(a.wait_msg(21, "same", std::chrono::milliseconds(1)));
    a.emit(term_msg(21, "same"));
    ASSERT_TRUE(a.wait_msg(21, "same"));

    ASSERT_TRUE(eventually([&] { return run(records->find_all()).size() == 2; }));
    std::map<std::string, std::string> cast_of;
    std::map<std::string, int> rows_of;
    for (const auto& row : run(records->find_all())) {
        ASSERT_NE(row.ended_at, 0) << row.device_name;
        cast_of[row.device_name] = sshd_read_file(records->record_path(row));
        rows_of[row.device_name] = row.height;
    }
    ASSERT_EQ(cast_of.size(), 2u);
    const auto& a_cast = cast_of["alpha"];
    const auto& b_cast = cast_of["beta"];
    EXPECT_NE(a_cast.find("ALPHA-42"), std::string::npos) << a_cast;
    EXPECT_NE(a_cast.find("AFTER-42"), std::string::npos) << a_cast;
    EXPECT_EQ(a_cast.find("BETA-42"), std::string::npos) << a_cast;
    EXPECT_NE(b_cast.find("BETA-42"), std::string::npos) << b_cast;
    EXPECT_EQ(b_cast.find("ALPHA-42"), std::string::npos) << b_cast;
    EXPECT_EQ(rows_of["alpha"], 24);
    EXPECT_EQ(rows_of["beta"], 30);
}

}  // namespace
}  // namespace velmora::test
