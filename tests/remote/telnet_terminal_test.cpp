// Telnet terminals driven through the socket manager (types 10-13) against
// the real telnetd and scripted peers.
#include <gtest/gtest.h>

#include <zlib.h>

#include <future>

#include <nlohmann/json.hpp>

#include "base/dao/dao_session_record.hpp"
#include "base/db_fixture.hpp"
#include "platform/ws/fake_socket.hpp"
#include "remote/telnet/gate/telnet_session_gate.hpp"
#include "remote/telnet/handle_telnet.hpp"
#include "platform/service/service_device_type.hpp"
#include "remote/telnet_peers.hpp"
#include "support/async.hpp"
#include "support/error_text.hpp"
#include "support/log_capture.hpp"

namespace velmora::test {
namespace telnet_terminal_test {

namespace ct = entity::config_telnet;
using nlohmann::json;

class TelnetTerminal : public DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        start_database();
        records = std::make_shared<SessionRecordService>(started_app_config(), started<SessionRecordDao>());
        ws = std::make_shared<WsManager>();
        auto service = std::make_shared<TelnetService>(ws, [this](std::string id, std::int16_t code) -> boost::asio::awaitable<void> {
            std::lock_guard g(mutex);
            os_updates.emplace_back(std::move(id), code);
            co_return;
        });
        handle = std::make_shared<HandleTelnet>(
            ws,
            [this](std::string id) -> boost::asio::awaitable<std::optional<Shared<entity::device::Model>>> {
                std::lock_guard g(mutex);
                auto it = devices.find(id);
                if (it == devices.end()) co_return std::nullopt;
                co_return it->second;
            },
            [this](const std::string& id) -> std::optional<Shared<ct::Model>> {
                std::lock_guard g(mutex);
                auto it = configs.find(id);
                if (it == configs.end()) return std::nullopt;
                return it->second;
            },
            records, service);
        run_async(handle->start());
        socket = std::make_shared<FakeSocket>("sock1");
        run_async(ws->handle_connection(socket));
    }
    void TearDown() override {
        run_async(ws->handle_disconnect(socket));
        DbTest::TearDown();
    }
    // A device on 127.0.0.1:`port`; `edit` changes its Telnet configuration.
    std::string add_device(std::uint16_t port, const std::function<void(ct::Model&, entity::ConfigTermBase&)>& edit = {}) {
        auto device = entity::device::make_default();
        device.id = "dev" + std::to_string(++next_id);
        device.name = "router-" + device.id;
        device.host = "127.0.0.1";
        auto config = ct::make_default();
        config.device_id = device.id;
        entity::ConfigTermBase base;
        base.port = port;
        if (edit) edit(config, base);
        entity::set_base(config, base);
        std::lock_guard g(mutex);
        devices.emplace(device.id, Shared(device));
        configs.emplace(device.id, Shared(config));
        return device.id;
    }
    void send(std::int16_t type, const std::string& session, const std::string& payload_json = "") {
        std::string text = R"({"type":)" + std::to_string(type) + R"(,"session_id":")" + session + R"(")";
        if (!payload_json.empty()) text += R"(,"payload":{"data":)" + payload_json + "}";
        run_async(ws->handle_msg(socket, text + "}"));
    }
    static std::string open_payload(const std::string& device, int rows = 24, int cols = 80) {
        return json{{"size", {{"dpi", 96}, {"cols", cols}, {"rows", rows}, {"pixel_width", 0}, {"pixel_height", 0}}},
                    {"deviceId", device}}
            .dump();
    }
    bool output_has(const std::string& session, const std::string& text, std::chrono::seconds limit = std::chrono::seconds(15)) {
        return eventually([&] { return socket->bytes_of(13, session).find(text) != std::string::npos; }, limit);
    }
    std::vector<json> of(int type, const std::string& session) {
        std::vector<json> out;
        for (auto& j : socket->sent()) {
            if (j["type"] == type && j["session_id"] == session) out.push_back(j["payload"]);
        }
        return out;
    }
    std::vector<int> step_types(const std::string& session) {
        std::vector<int> out;
        for (auto& p : of(14, session)) out.push_back(p["step_type"].get<int>());
        return out;
    }
    bool has_closed(const std::string& session) {
        return eventually([&] { return !of(11, session).empty(); }, std::chrono::seconds(10));
    }

    std::mutex mutex;
    std::map<std::string, Shared<entity::device::Model>> devices;
    std::map<std::string, Shared<ct::Model>> configs;
    std::vector<std::pair<std::string, std::int16_t>> os_updates;
    int next_id = 0;
    std::shared_ptr<SessionRecordService> records;
    std::shared_ptr<WsManager> ws;
    std::shared_ptr<HandleTelnet> handle;
    std::shared_ptr<FakeSocket> socket;
};

TEST_F(TelnetTerminal, logs_in_to_telnetd_types_resizes_and_closes) {
    if (!TelnetdServer::available()) GTEST_SKIP() << "telnetd or socat is not installed (scripts/install-deps.sh)";
    TelnetdServer server;
    if (!server.ready()) GTEST_SKIP() << "telnetd behind socat could not start";
    auto id = add_device(server.port(), [](ct::Model& c, entity::ConfigTermBase& b) {
        b.username = " tester ";
        b.password = "s3cret";
        b.term = "xterm";
    });

    send(10, "t1", open_payload(id));
    EXPECT_TRUE(socket->wait_for(10));
    EXPECT_EQ(step_types("t1"), (std::vector<int>{100, 101, 102, 103, 104, 200}));
    // Logged in by itself with the stored credentials.
    ASSERT_TRUE(output_has("t1", "R1# ")) << socket->bytes_of(13, "t1");

    // The banner after the login names the system.
    EXPECT_TRUE(socket->wait_for(15));
    EXPECT_EQ(of(15, "t1").at(0), 102);
    EXPECT_TRUE(eventually([&] {
        std::lock_guard g(mutex);
        return os_updates.size() == 1 && os_updates[0] == std::pair<std::string, std::int16_t>{id, 102};
    }));

    send(12, "t1", R"("echo hel''lo $TERM\r")");
    ASSERT_TRUE(output_has("t1", "hello xterm"));
    send(13, "t1", R"({"dpi":96,"cols":120,"rows":40,"pixel_width":0,"pixel_height":0})");
    send(12, "t1", R"("stty size\r")");
    ASSERT_TRUE(output_has("t1", "40 120"));

    send(11, "t1");
    EXPECT_TRUE(has_closed("t1"));
    EXPECT_FALSE(handle->find_client("sock1", "t1"));
    // The close runs on the session's queue: its slot is given back as it
    // ends, just after the closed event has gone out.
    const auto key = telnet::TelnetSessionGate::key("127.0.0.1", server.port());
    EXPECT_TRUE(eventually([&] { return telnet::TelnetSessionGate::global().active(key) == 0u; }));
    // Typed into: the recording stays.
    EXPECT_EQ(RawDb(file).column("SELECT protocol FROM session_record"), std::vector<std::string>{"telnet"});
}

// The system is named from the banner after the login as a whole, as an SSH
// login's is: the host's kernel line ("Linux testhost ... Debian") comes
// ahead of "Debian GNU/Linux", each in a write of its own, and the login
// prompt with its echo before them is no part of it.
TEST_F(TelnetTerminal, the_banner_after_the_login_names_the_system_as_a_whole) {
    if (!TelnetdServer::available()) GTEST_SKIP() << "telnetd or socat is not installed (scripts/install-deps.sh)";
    TelnetdServer server("telnet_login_linux.sh");
    if (!server.ready()) GTEST_SKIP() << "telnetd behind socat could not start";
    auto id = add_device(server.port(), [](ct::Model&, entity::ConfigTermBase& b) {
        b.username = "tester";
        b.password = "s3cret";
    });
    send(10, "t1", open_payload(id));
    const std::string prompt = "tester@testhost:~$ ";
    ASSERT_TRUE(output_has("t1", prompt)) << socket->bytes_of(13, "t1");
    const auto out = socket->bytes_of(13, "t1");
    const auto from = out.find("Last login:");
    ASSERT_NE(from, std::string::npos) << out;
    const auto banner = out.substr(from, out.find(prompt) - from);
    ASSERT_EQ(match_device_os_from_banner(banner), 102) << banner;
    ASSERT_TRUE(eventually([&] { return !of(15, "t1").empty(); })) << out;
    EXPECT_EQ(of(15, "t1"), std::vector<json>{102});
    EXPECT_TRUE(eventually([&] {
        std::lock_guard g(mutex);
        return os_updates == std::vector<std::pair<std::string, std::int16_t>>{{id, 102}};
    }));
    send(11, "t1");
    EXPECT_TRUE(has_closed("t1"));
}

TEST_F(TelnetTerminal, refuses_a_service_that_is_not_telnet) {
    ScriptedPeer ssh([](PeerConn& c) {
        c.send("SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n");
        c.wait_for("never", std::chrono::seconds(3));
    });
    ScriptedPeer closing([](PeerConn& c) {
        c.read_until([](const std::string& r) { return r.size() >= 12; });
        c.send("hel");
    });
    auto id = add_device(ssh.port());
    auto id2 = add_device(closing.port());
    LogCapture log;
    send(10, "s1", open_payload(id));
    send(10, "s2", open_payload(id2));

    EXPECT_TRUE(has_closed("s1"));
    EXPECT_TRUE(has_closed("s2"));
    auto steps = of(14, "s1");
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.back()["step_type"], 301);
    EXPECT_EQ(steps.back()["data"], "Telnet probe failed: remote endpoint is not a telnet service");
    EXPECT_EQ(of(14, "s2").back()["data"], "Telnet probe failed: remote endpoint closed before telnet negotiation");
    // Logged by the open's own task once it ends.
    EXPECT_TRUE(eventually([&] {
        auto lines = log.lines();
        return std::find(lines.begin(), lines.end(),
                         "[ws] 消息处理失败 name=HandleTelnet error=Telnet probe failed: remote endpoint is not a "
                         "telnet service") != lines.end();
    }));
    EXPECT_TRUE(of(10, "s1").empty());
    EXPECT_TRUE(eventually([&] { return !handle->has_socket("sock1"); }));
    EXPECT_EQ(telnet::TelnetSessionGate::global().active(telnet::TelnetSessionGate::key("127.0.0.1", ssh.port())), 0u);

    // Requests that cannot be served register no client.
    send(10, "", open_payload(id));
    send(10, "s3", open_payload("missing"));
    send(12, "unknown", R"("x")");
    EXPECT_FALSE(handle->find_client("sock1", "s3"));
    auto lines = log.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[ws] 消息处理失败 name=HandleTelnet error=telnet open req session_id is empty"),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[ws] 消息处理失败 name=HandleTelnet error=device not found for device_id: missing"),
              lines.end());
}

std::string deflate_zlib(const std::string& in) {
    uLongf size = compressBound(in.size());
    std::string out(size, '\0');
    compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(in.data()), in.size());
    out.resize(size);
    return out;
}

// A scripted peer that plays what telnetd does not: terminal-type cycling,
// NEW-ENVIRON, SGA with the NOP keepalive, MCCP2 and a broken compressed stream.
TEST_F(TelnetTerminal, answers_negotiations_keeps_alive_and_ends_on_a_broken_compressed_stream) {
    const std::string IAC_SB_TTYPE_SEND = bytes({255, 250, 24, 1, 255, 240});
    std::promise<std::string> seen;
    ScriptedPeer peer([&](PeerConn& c) {
        // The probe, then the EOR request and the initial window size.
        c.wait_for(bytes({255, 251, 31, 255, 251, 24, 255, 253, 1, 255, 253, 3}));
        c.send(bytes({255, 251, 1, 255, 251, 3}));
        c.wait_for(bytes({255, 250, 31, 0, 80, 0, 24, 255, 240}));
        for (int i = 0; i < 3; ++i) c.send(IAC_SB_TTYPE_SEND);
        c.wait_for("vt100" + bytes({255, 240}) + bytes({255, 250, 24, 0}) + "vt100");
        c.send(bytes({255, 250, 39, 1, 255, 240}));
        c.wait_for(bytes({255, 250, 39, 0}));
        // The keepalive (interval 1 s) follows the peer's WILL SGA.
        c.wait_for(bytes({255, 241}), std::chrono::seconds(5));
        c.send("ready R1> ");
        c.send(bytes({255, 250, 86, 255, 240}) + deflate_zlib("compressed-hello"));
        c.wait_for("go");
        c.send(bytes({255, 250, 86, 255, 240}) + "this is not zlib at all");
        c.wait_for("never", std::chrono::seconds(2));
        seen.set_value(c.received);
    });
    auto id = add_device(peer.port(), [](ct::Model& c, entity::ConfigTermBase& b) {
        ct::set_terminal_types(c, std::vector<std::string>{"xterm-256color", "vt100"});
        b.username = "bob";
        b.password = "pw";
        b.keepalive_interval_seconds = 1;
    });
    send(10, "n1", open_payload(id));
    ASSERT_TRUE(output_has("n1", "compressed-hello"));
    send(12, "n1", R"("go")");
    ASSERT_TRUE(eventually([&] {
        for (auto& t : of(12, "n1")) {
            if (t.get<std::string>().rfind("inflate() failed: ", 0) == 0) return true;
        }
        return false;
    }));
    // The session ends with its error rather than reading on.
    EXPECT_TRUE(has_closed("n1"));
    EXPECT_TRUE(eventually([&] { return !handle->find_client("sock1", "n1") || !handle->find_client("sock1", "n1")->is_opened(); }));

    auto got = seen.get_future().get();
    auto ttype = [](const std::string& name) { return bytes({255, 250, 24, 0}) + name + bytes({255, 240}); };
    auto first = got.find(ttype("xterm-256color"));
    ASSERT_NE(first, std::string::npos);
    auto second = got.find(ttype("vt100"), first);
    ASSERT_NE(second, std::string::npos);
    EXPECT_NE(got.find(ttype("vt100"), second + 1), std::string::npos);
    // NEW-ENVIRON carries the user name, never the password.
    EXPECT_NE(got.find(bytes({255, 250, 39, 0, 0}) + "USER" + bytes({1}) + "bob"), std::string::npos);
    EXPECT_EQ(got.find("PASSWORD"), std::string::npos);
    EXPECT_EQ(got.find("pw"), std::string::npos);
}

TEST_F(TelnetTerminal, bad_peers_end_their_own_session_only) {
    ScriptedPeer endless([](PeerConn& c) {
        c.read_until([](const std::string& r) { return r.size() >= 12; });
        c.send(bytes({255, 251, 1}) + "login: ");
        c.send(bytes({255, 250, 24}) + std::string(40000, 'A') + "after-limit");
        c.send(std::string("\x01\x02\xfe\xff\xfb", 5));  // garbage and a truncated negotiation
        // Reads what the client sent, so the close is a clean one.
        c.read_until([](const std::string&) { return false; }, std::chrono::milliseconds(500));
    });
    ScriptedPeer steady([](PeerConn& c) {
        c.send("R1> ");
        c.wait_for("ping");
        c.send("pong R1> ");
        c.wait_for("never", std::chrono::seconds(20));
    });
    auto bad = add_device(endless.port(), [](ct::Model&, entity::ConfigTermBase& b) { b.username = "bob"; });
    auto good = add_device(steady.port());
    send(10, "good", open_payload(good));
    send(10, "bad", open_payload(bad));
    EXPECT_TRUE(output_has("bad", "after-limit"));
    EXPECT_TRUE(has_closed("bad"));
    // 40000 bytes: the first 16384 fill the buffer, the next is dropped, the rest is data.
    auto out = socket->bytes_of(13, "bad");
    EXPECT_NE(out.find(std::string(40000 - 16384 - 1, 'A') + "after-limit"), std::string::npos);

    send(12, "good", R"("ping")");
    EXPECT_TRUE(output_has("good", "pong"));
    EXPECT_TRUE(of(11, "good").empty());
    send(11, "good");
    EXPECT_TRUE(has_closed("good"));
}

TEST_F(TelnetTerminal, the_gate_holds_a_second_session_until_the_first_closes) {
    ScriptedPeer peer([](PeerConn& c) {
        c.send("R1> ");
        c.wait_for("never", std::chrono::seconds(4));
    });
    auto id = add_device(peer.port(), [](ct::Model& c, entity::ConfigTermBase&) { c.max_sessions = 1; });
    send(10, "g1", open_payload(id));
    ASSERT_TRUE(socket->wait_for(10));
    // Messages of the socket are read one after another: the waiting open
    // runs on its own, so the close behind it frees its slot.
    send(10, "g2", open_payload(id));
    const auto key = telnet::TelnetSessionGate::key("127.0.0.1", peer.port());
    ASSERT_TRUE(eventually([&] { return telnet::TelnetSessionGate::global().has_waiters(key); }));
    // Its only step so far says that it waits.
    ASSERT_TRUE(eventually([&] { return !of(14, "g2").empty(); }));
    EXPECT_EQ(step_types("g2"), std::vector<int>{105});
    send(11, "g1");
    ASSERT_TRUE(eventually([&] { return !of(10, "g2").empty(); }, std::chrono::seconds(10)));
    EXPECT_EQ(peer.accepted(), 2);

    // A close of an open still waiting for a slot ends that wait.
    send(10, "g3", open_payload(id));
    ASSERT_TRUE(eventually([&] { return telnet::TelnetSessionGate::global().has_waiters(key); }));
    send(11, "g3");
    EXPECT_TRUE(has_closed("g3"));
    EXPECT_EQ(step_types("g3"), std::vector<int>{105});
    // The abandoned wait leaves the gate's queue as its frame unwinds, which
    // may come just after the close is reported.
    EXPECT_TRUE(eventually([&] { return !telnet::TelnetSessionGate::global().has_waiters(key); }));
    EXPECT_EQ(telnet::TelnetSessionGate::global().active(key), 1u);
    EXPECT_TRUE(eventually([&] { return !handle->find_client("sock1", "g3"); }));
}

TEST_F(TelnetTerminal, a_close_during_the_open_cancels_it) {
    // Silent peer: the probe window runs its full 1.5 s.
    ScriptedPeer silent([](PeerConn& c) { c.wait_for("never", std::chrono::seconds(5)); });
    auto id = add_device(silent.port());
    send(10, "c1", open_payload(id));
    // Closed while the probe waits for an answer: answered at once, and the
    // probe ends with it.
    ASSERT_TRUE(eventually([&] { return step_types("c1").size() >= 4; }));
    send(11, "c1");
    EXPECT_TRUE(has_closed("c1"));
    EXPECT_TRUE(eventually([&] { return !handle->has_socket("sock1"); }));
    EXPECT_EQ(step_types("c1"), (std::vector<int>{100, 101, 102, 103}));
    EXPECT_TRUE(of(10, "c1").empty());
}

TEST_F(TelnetTerminal, a_disconnect_during_the_open_leaves_no_session_behind) {
    std::atomic<bool> peer_saw_close{false};
    ScriptedPeer silent([&](PeerConn& c) {
        c.read_until([](const std::string&) { return false; }, std::chrono::seconds(6));
        peer_saw_close = true;
    });
    auto id = add_device(silent.port());
    send(10, "d1", open_payload(id));
    // The open is under way: its connection is in, the probe waits.
    ASSERT_TRUE(eventually([&] { return silent.accepted() == 1; }));
    run_async(ws->handle_disconnect(socket));
    EXPECT_TRUE(eventually([&] { return !handle->has_socket("sock1"); }));
    EXPECT_TRUE(eventually([&] { return peer_saw_close.load(); }, std::chrono::seconds(5)));
    // The open's slot is given back as its frame unwinds, which may come just
    // after the peer sees the close.
    const auto key = telnet::TelnetSessionGate::key("127.0.0.1", silent.port());
    EXPECT_TRUE(eventually([&] { return telnet::TelnetSessionGate::global().active(key) == 0u; }));
}

// A client opened again after its close logs in again: login state belongs
// to one session.
TEST(TelnetClient, a_reopened_client_logs_in_again) {
    if (!TelnetdServer::available()) GTEST_SKIP() << "telnetd or socat is not installed (scripts/install-deps.sh)";
    TelnetdServer server;
    if (!server.ready()) GTEST_SKIP() << "telnetd behind socat could not start";
    auto config = ct::make_default();
    entity::ConfigTermBase base;
    base.port = server.port();
    base.username = "tester";
    base.password = "s3cret";
    entity::set_base(config, base);
    config.nvt_eol = true;
    auto device = entity::device::make_default();
    device.host = "127.0.0.1";
    auto context = std::make_shared<TelnetContext>(TelnetContext{Shared(config), WindowSize{0, 80, 24, 0, 0}, Shared(device)});

    std::mutex mutex;
    std::string output;
    int closed = 0;
    TelnetEventSink sink = [&](RespEventTelnet ev) -> boost::asio::awaitable<void> {
        std::lock_guard g(mutex);
        if (auto* o = std::get_if<RespEventTelnet::Output>(&ev.kind)) output += o->bytes;
        if (std::holds_alternative<RespEventTelnet::Closed>(ev.kind)) ++closed;
        co_return;
    };
    auto seen = [&](const std::string& text) {
        return eventually([&] {
            std::lock_guard g(mutex);
            return output.find(text) != std::string::npos;
        }, std::chrono::seconds(15));
    };
    auto client = ClientTelnet::create();
    run_async(client->open(context, sink));
    EXPECT_EQ(error_text([&] { run_async(client->open(context, sink)); }), "telnet already opened");
    ASSERT_TRUE(seen("R1# "));
    run_async(client->close());
    EXPECT_EQ(error_text([&] { run_async(client->write("x")); }), "Session not found or already closed");
    {
        std::lock_guard g(mutex);
        output.clear();
    }
    run_async(client->open(context, sink));
    ASSERT_TRUE(seen("R1# "));
    run_async(client->write("echo again-$((1+1))\n"));
    EXPECT_TRUE(seen("again-2"));
    run_async(client->close());
    EXPECT_TRUE(eventually([&] {
        std::lock_guard g(mutex);
        return closed == 2;
    }));
}

}  // namespace
}  // namespace velmora::test
