/*
 * Drives the socket handles as a client would: messages go in as JSON text through WsManager,
 * which picks a handle by message type, and the answers are read back from a FakeSocket that
 * records them. The fixture wires the shell handle to a hub and a recording service over a test
 * database, and connects one socket. Some tests run a real bash or a socat pair, while others feed
 * a session's output by hand to fix the order of events. Type numbers depend on direction: 3 sent
 * in resizes a shell, 3 coming out is its output.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <regex>

#include "base/dao/dao_config_serial.hpp"
#include "base/db_fixture.hpp"
#include "core/temp_dir.hpp"
#include "platform/open_here/open_here.hpp"
#include "platform/web/ws/handle/handle_serial.hpp"
#include "platform/web/ws/handle/handle_shell.hpp"
#include "platform/ws/serial_handle_rig.hpp"
#include "platform/ws/fake_socket.hpp"
#include "support/socat_pair.hpp"

namespace velmora::test {
namespace handles_test {

namespace fs = std::filesystem;

// The order in SetUp matters: the database comes before the services that store in it, and the
// shell handle is started before the first socket connects.
class HandlesTest : public DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        start_database();
        config = started_app_config();
        records = std::make_shared<SessionRecordService>(config, started<SessionRecordDao>());
        ws = std::make_shared<WsManager>();
        shell = std::make_shared<HandleShell>(ws, hub, records, std::make_shared<ShellService>(ws, native_shell_platform()));
        run_async(shell->start());
        socket = std::make_shared<FakeSocket>("sock1");
        run_async(ws->handle_connection(socket));
    }
    void send(std::int16_t type, const std::string& session, const std::string& payload_json) {
        send_on(socket, type, session, payload_json);
    }
    void send_on(const std::shared_ptr<FakeSocket>& to, std::int16_t type, const std::string& session,
                 const std::string& payload_json) {
        // The message is pasted together without escaping, so payload_json must already be valid
        // JSON: an object, or a string with its quotes. Type 2 for t1 with "ls\r" becomes
        // {"type":2,"session_id":"t1","payload":{"data":"ls\r"}}. An empty payload_json leaves the
        // payload out.
        std::string text = R"({"type":)" + std::to_string(type) + R"(,"session_id":")" + session + R"(")";
        if (!payload_json.empty()) text += R"(,"payload":{"data":)" + payload_json + "}";
        run_async(ws->handle_msg(to, text + "}"));
    }
    // Gives an empty string where the machine has no bash. The match is on the program's file
    // name, so its folder does not matter.
    std::string bash_id() {
        for (const auto& d : native_shell_platform()->discover_cached()) {
            if (d.exe && fs::path(*d.exe).filename() == "bash") return d.shell_id;
        }
        return "";
    }
    static std::string size(int rows, int cols) {
        return R"({"dpi":96,"cols":)" + std::to_string(cols) + R"(,"rows":)" + std::to_string(rows) +
               R"(,"pixel_width":0,"pixel_height":0})";
    }
    std::shared_ptr<AppConfig> config;
    std::shared_ptr<SessionRecordService> records;
    std::shared_ptr<WsManager> ws;
    // Shared with the handle, so a session that a test inserts here can be found by an attach
    // request.
    std::shared_ptr<ShellSessionHub> hub = std::make_shared<ShellSessionHub>();
    std::shared_ptr<HandleShell> shell;
    std::shared_ptr<FakeSocket> socket;
};

TEST_F(HandlesTest, local_shell_open_type_resize_close_and_recording) {
    auto id = bash_id();
    ASSERT_FALSE(id.empty()) << "no bash among the machine's shells";
    send(0, "t1", R"({"shellId":")" + id + R"(","size":)" + size(24, 80) + "}");
    ASSERT_TRUE(socket->wait_for(0));
    // The terminal echoes the typed line, so the text is written to differ from its result: hello
    // without the quotes, and pid= followed by digits, can come from the command's output but not
    // from the echo.
    send(2, "t1", R"("echo hel''lo; echo pid=$$\r")");
    ASSERT_TRUE(eventually([&] { return socket->bytes_of(3, "t1").find("hello") != std::string::npos; }));
    send(3, "t1", size(40, 120));
    send(2, "t1", R"("stty size\r")");
    // stty prints rows before columns, so "40 120" proves that the new size reached the terminal.
    ASSERT_TRUE(eventually([&] { return socket->bytes_of(3, "t1").find("40 120") != std::string::npos; }));
    std::smatch m;
    auto out = socket->bytes_of(3, "t1");
    ASSERT_TRUE(std::regex_search(out, m, std::regex("pid=(\\d+)")));
    // The shell leads its own process group, so its pid is also the group's id.
    pid_t pgid = std::stoi(m[1]);

    send(1, "t1", "");
    // Signal 0 sends nothing and just asks whether the group exists; the call fails once the shell
    // and its children are gone.
    EXPECT_TRUE(eventually([&] { return ::killpg(pgid, 0) != 0; }));
    EXPECT_TRUE(eventually([&] {
        auto t = socket->types();
        return std::count(t.begin(), t.end(), 1) + std::count(t.begin(), t.end(), 4) > 0;
    }));
    // Typed input made the recording worth keeping.
    EXPECT_EQ(RawDb(file).one("SELECT count(*) FROM session_record WHERE protocol = 'shell'"), "1");
}

TEST_F(HandlesTest, bad_shell_requests_fail_and_other_sessions_go_on) {
    // Has to be in place before the first message, as the failures are visible in the log and not
    // as answers checked here.
    LogCapture log;
    auto id = bash_id();
    // Opened ahead of the bad requests and used again at the end, to show that their failures
    // leave it working.
    send(0, "good", R"({"shellId":")" + id + R"(","size":)" + size(24, 80) + "}");
    send(0, "", R"({"shellId":")" + id + R"(","size":)" + size(24, 80) + "}");
    send(0, "bad", R"({"shellId":"linux.nope","size":)" + size(24, 80) + "}");
    send(0, "bad", R"({"shellId":")" + id + R"("})");
    send(0, "bad", R"({"shellId":")" + id + R"(","size":)" + size(24, 80) + R"(,"attachProcessId":"p9"})");
    send(2, "never", R"("ls\r")");
    send(4, "never", R"({"text":"x","cursorRow":0,"cursorCol":0})");
    send(7, "x", "");
    auto lines = log.lines();
    // Looks for whole lines, so the wording of these log messages and errors is part of what the
    // test holds fixed.
    auto has = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
    EXPECT_TRUE(has("[ws] 消息处理失败 name=HandleShell error=shell open req session_id is empty"));
    EXPECT_TRUE(has("[ws] 消息处理失败 name=HandleShell error=shell not found: linux.nope"));
    EXPECT_TRUE(has("[ws] 消息处理失败 name=HandleShell error=payload invalid: missing field `size`"));
    EXPECT_TRUE(has("[ws] 消息处理失败 name=HandleShell error=interactive process not found: p9"));
    EXPECT_TRUE(has("[ws] 消息处理失败 name=HandleShell error=shell session not found: never"));
    EXPECT_TRUE(has("[ws] 未找到对应类型的 handle type=7"));

    send(2, "good", R"("echo still-here\r")");
    EXPECT_TRUE(eventually([&] { return socket->bytes_of(3, "good").find("still-here") != std::string::npos; }));
    run_async(ws->handle_disconnect(socket));  // ends the shell
}

TEST_F(HandlesTest, a_view_attaches_to_a_hub_session_and_replays_its_scrollback) {
    ConfigShell cfg;
    cfg.shell_descr = *native_shell_platform()->find_by_shell_id(bash_id());
    // Keeps bash from reading its start files, whose output or settings would differ from machine
    // to machine.
    cfg.shell_descr.args = {"--norc", "--noprofile"};
    auto ctx = std::make_shared<ShellContext>(ShellContext{Shared<ConfigShell>(std::move(cfg)), {}});
    auto client = std::make_shared<ClientShellPty>();
    auto rec = std::make_shared<ShellSessionRecord>("bash", client, ctx);
    hub->insert("p1", rec);
    // The record's sink receives the output, so scrollback builds up with no view attached.
    run_async(client->open(ctx, rec->sink()));
    run_async(client->write("echo before-attach\r"));
    ASSERT_TRUE(eventually([&] { return rec->scrollback().find("before-attach\r\n") != std::string::npos; }));

    // attachProcessId picks the session in the hub. The shellId names no real shell, yet the
    // request succeeds because nothing is started.
    send(0, "v1", R"({"shellId":"ignored","size":)" + size(24, 80) + R"(,"attachProcessId":"p1"})");
    auto types = socket->types();
    ASSERT_GE(types.size(), 2u);
    // The answer to the open request must come before the replayed output, so the client knows the
    // session before its bytes arrive.
    EXPECT_EQ(types[0], 0);
    EXPECT_EQ(types[1], 3);
    EXPECT_NE(socket->bytes_of(3, "v1").find("before-attach"), std::string::npos);
    send(2, "v1", R"("echo typed\r")");
    EXPECT_EQ(rec->inputs_since(0).back().input_text, "echo typed\r");
    send(4, "v1", R"({"text":"screen","cursorRow":1,"cursorCol":2})");
    EXPECT_EQ(rec->snapshot()->screen_text, "screen");
    send(1, "v1", "");
    EXPECT_FALSE(rec->is_attached());
    EXPECT_TRUE(rec->is_running());  // the process lives on in the hub
    // Closing the view merely detached it, so the test has to end the shell itself.
    run_async(client->close());
}

// A record whose shell never starts: the tests feed its output by hand.
std::shared_ptr<ShellSessionRecord> idle_record() {
    auto ctx = std::make_shared<ShellContext>(ShellContext{Shared<ConfigShell>(ConfigShell{}), {}});
    return std::make_shared<ShellSessionRecord>("bash", std::make_shared<ClientShellPty>(), ctx);
}

TEST_F(HandlesTest, closing_an_older_view_leaves_the_newer_view_attached) {
    auto rec = idle_record();
    hub->insert("p1", rec);
    auto attach = R"({"shellId":"ignored","size":)" + size(24, 80) + R"(,"attachProcessId":"p1"})";
    auto other = std::make_shared<FakeSocket>("sock2");
    run_async(ws->handle_connection(other));

    send(0, "v1", attach);
    send(0, "v1", attach);  // reopened: the old client of v1 is closed after the new view attached
    ASSERT_TRUE(rec->is_attached());
    run_async(rec->on_event(RespEventShell{RespEventShell::Output{"one"}}));
    // The view was attached twice, but the output must arrive once: the replaced client may not
    // receive it as well.
    EXPECT_EQ(socket->bytes_of(3, "v1"), "one");

    send_on(other, 0, "w1", attach);  // another socket takes the view over
    // Both ways the old view can end, an explicit close and a lost socket, come after the
    // takeover. Neither may detach w1, which now holds the record.
    send(1, "v1", "");
    run_async(ws->handle_disconnect(socket));
    ASSERT_TRUE(rec->is_attached());
    run_async(rec->on_event(RespEventShell{RespEventShell::Output{"two"}}));
    EXPECT_EQ(other->bytes_of(3, "w1"), "onetwo");  // the replay, then live output

    send_on(other, 1, "w1", "");
    EXPECT_FALSE(rec->is_attached());
}

TEST_F(HandlesTest, output_arriving_while_a_view_attaches_reaches_it_once_after_the_replay) {
    auto rec = idle_record();
    hub->insert("p1", rec);
    run_async(rec->on_event(RespEventShell{RespEventShell::Output{"before|"}}));
    std::future<void> mid;
    socket->on_sent = [&](const nlohmann::json& j) {
        // Acts on the first open answer alone: mid becomes valid then, and later events pass
        // through.
        if (j["type"] != 0 || mid.valid()) return;
        // Started on a strand of its own and not waited for here. This hook runs under the
        // socket's lock, and the new output needs that same lock to be sent, so waiting could
        // block for good.
        mid = boost::asio::co_spawn(boost::asio::make_strand(runtime::io()),
                                    rec->on_event(RespEventShell{RespEventShell::Output{"mid"}}),
                                    boost::asio::use_future);
    };
    send(0, "v1", R"({"shellId":"ignored","size":)" + size(24, 80) + R"(,"attachProcessId":"p1"})");
    ASSERT_TRUE(mid.valid());
    mid.get();
    run_async(rec->on_event(RespEventShell{RespEventShell::Output{"|after"}}));
    EXPECT_EQ(socket->bytes_of(3, "v1"), "before|mid|after");
    // Three separate output events: the replay, the output that came in during the attach, and the
    // later one. A second copy of "mid", or one folded into the replay, would change this list.
    EXPECT_EQ(socket->types(), (std::vector<int>{0, 3, 3, 3}));
    EXPECT_EQ(rec->scrollback(), "before|mid|after");
}

TEST_F(HandlesTest, serial_lines_open_carry_data_and_report_the_unplugged_line) {
    TempDir tmp;
    SocatPair pair(tmp.path());
    ASSERT_TRUE(pair.ready()) << "socat did not start";
    auto dao = started<ConfigSerialDao>();
    // A line is opened by its port name and takes its settings from the stored row, so the row
    // must carry the name of the near end of the pair.
    entity::config_serial::Model row{};
    row.port_name = pair.a().string();
    row.baud_rate = 9600;
    row.data_bits = 8;
    row.stop_bits = 1;
    row.parity = "none";
    row.flow_control = "none";
    auto [dev, serial] =
        serial_handle_rig(ws, records, dao, row, "/nonexistent/ttyUSB3", tmp.path(), std::chrono::milliseconds(50));
    run_async(serial->start());
    LogCapture log;

    auto open = [&](const std::string& session, const std::string& port) {
        send(90, session, R"({"portName":")" + port + R"(","size":)" + size(24, 80) + "}");
    };
    open("l1", pair.a().string());
    ASSERT_TRUE(socket->wait_for(100));
    int far = ::open(pair.b().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(far, 0);
    // A zero byte and 0xff are neither plain text nor valid UTF-8, so they show that raw bytes get
    // through. The length is given because the zero would end a C string.
    ASSERT_EQ(::write(far, "\x00\xffok", 4), 4);
    EXPECT_TRUE(eventually([&] { return socket->bytes_of(103, "l1") == std::string("\x00\xffok", 4); }));
    send(92, "l1", R"("AT\r")");
    char buf[8] = {};
    EXPECT_EQ(::read(far, buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "AT\r");

    // This port has a stored row but no device, so the failure comes back as an event of type 102.
    // The next one has no row at all and fails with a logged error.
    open("l2", "/nonexistent/ttyUSB3");
    EXPECT_TRUE(socket->wait_for(102));
    open("l3", "/dev/ttyUNKNOWN");
    send(92, "l9", R"("x")");
    auto lines = log.lines();
    auto has = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
    EXPECT_TRUE(has("[ws] 消息处理失败 name=HandleSerial error=serial config not found for port: /dev/ttyUNKNOWN"));
    // Input for a line never opened is dropped, not failed.
    EXPECT_FALSE(has("[ws] 消息处理失败 name=HandleSerial error=serial session not found: l9"));

    // The port list changes: a type-120 message with the sorted list (a
    // scan between the two links sends the first list on its own).
    fs::create_symlink(fs::canonical(pair.b()), dev / "ttyUSB1");
    // Made second although it sorts first, so the expected order cannot come from the order of
    // creation.
    fs::create_symlink(fs::canonical(pair.b()), dev / "ttyACM0");
    ASSERT_TRUE(socket->wait_for(120));
    const auto both = nlohmann::json::array({(dev / "ttyACM0").string(), (dev / "ttyUSB1").string()});
    nlohmann::json ports;
    EXPECT_TRUE(eventually([&] {
        for (auto& j : socket->sent()) {
            // Keeps the latest list, as an earlier message may hold just one of the two ports.
            if (j["type"] == 120) ports = j;
        }
        return ports["payload"] == both;
    })) << ports.dump();
    EXPECT_EQ(ports["session_id"], "");

    ::close(far);
    pair.stop();  // unplugged
    EXPECT_TRUE(socket->wait_for(101));
    send(91, "l1", "");
    // Closing a line that has already ended, or one that was not opened, must simply return.
    send(91, "never", "");
}

TEST_F(HandlesTest, open_here_replays_the_queue_to_each_new_connection) {
    auto handle = std::make_shared<HandleOpenHere>(ws);
    run_async(handle->start());
    OpenHere::push("/srv/a b");
    // The queue belongs to the whole process and may hold entries from elsewhere, so the test
    // looks at its last entry and does not expect a fixed number.
    auto last_seq = OpenHere::snapshot().back().second;
    // Two connections in turn get the same entry, so replaying the queue must not empty it.
    for (const char* id : {"c1", "c2"}) {
        auto s = std::make_shared<FakeSocket>(id);
        run_async(ws->handle_connection(s));
        auto sent = s->sent();
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back()["type"], 96);
        EXPECT_EQ(sent.back()["session_id"], "main");
        EXPECT_EQ(sent.back()["payload"]["path"], "/srv/a b");
        EXPECT_EQ(sent.back()["payload"]["seq"], last_seq);
    }
}

}  // namespace
}  // namespace velmora::test
