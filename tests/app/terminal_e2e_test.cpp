// Local shells and serial lines driven end to end by the real npm socket.io
// client through the server's socket.io endpoint.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <regex>

#include "app/http/socket_io.hpp"
#include "base/dao/dao_config_serial.hpp"
#include "base/db_fixture.hpp"
#include "core/temp_dir.hpp"
#include "http_fixture.hpp"
#include "platform/web/ws/handle/handle_serial.hpp"
#include "platform/web/ws/handle/handle_shell.hpp"
#include "platform/ws/serial_handle_rig.hpp"
#include "support/async.hpp"
#include "support/node_client.hpp"
#include "support/ws_bridge.hpp"
#include "support/socat_pair.hpp"

namespace velmora::test {
namespace terminal_e2e_test {

namespace fs = std::filesystem;
using nlohmann::json;


// The shell session's close, or its exit when the killed shell's exit came first.
bool wait_closed(NodeClient& client, const std::string& session) {
    return client
        .wait([&](const json& l) {
            return l.contains("msg") && l["msg"]["session_id"] == session &&
                   (l["msg"]["type"] == 1 || l["msg"]["type"] == 4);
        })
        .has_value();
}

class TerminalE2e : public DbTest {
protected:
    void SetUp() override {
        if (!NodeClient::available()) GTEST_SKIP() << "socket.io-client is not installed: run npm install in tests/peers";
        DbTest::SetUp();
        start_database();
        auto config = started_app_config();
        records = std::make_shared<SessionRecordService>(config, started<SessionRecordDao>());
        ws = std::make_shared<WsManager>();
        auto shell = std::make_shared<HandleShell>(ws, std::make_shared<ShellSessionHub>(), records,
                                                   std::make_shared<ShellService>(ws, native_shell_platform()));
        run_async(shell->start());
        server.socket_io = std::make_shared<http::SocketIoEndpoint>(http::SocketIoOptions{});
        server.socket_io->set_listener(std::make_shared<ToManager>(ws));
        server.warmup->ready = true;
        server.start(nullptr);
    }
    std::string bash_id() {
        for (const auto& d : native_shell_platform()->discover_cached()) {
            if (d.exe && fs::path(*d.exe).filename() == "bash") return d.shell_id;
        }
        return "";
    }
    // Waits for the connection and opens a bash terminal `session` of 24 x 80.
    void open_shell(NodeClient& client, const std::string& session) {
        ASSERT_TRUE(client.wait([](const json& l) { return l.contains("connected"); }));
        client.emit(term_msg(0, session, json{{"shellId", bash_id()}, {"size", term_size(24, 80)}}));
        ASSERT_TRUE(client.wait_msg(0, session));
    }
    // Types `input`, waits for `expect` in the output, then closes the terminal.
    static void type_then_close(NodeClient& client, const std::string& session, const std::string& input,
                                const std::string& expect) {
        client.emit(term_msg(2, session, input));
        ASSERT_TRUE(client.wait_bytes(3, session, expect));
        client.emit(term_msg(1, session));
        ASSERT_TRUE(wait_closed(client, session));
    }
    // Writes `data` to a file and has a new raw shell `session` print it
    // between markers (printed, so the echoed command line holds none).
    void cat_raw(NodeClient& client, const std::string& session, const std::string& data) {
        auto path = files.path() / (session + ".bin");
        {
            std::ofstream f(path, std::ios::binary);
            f << data;
        }
        ASSERT_NO_FATAL_FAILURE(open_shell(client, session));
        client.emit(term_msg(2, session, "stty raw -echo; printf '<<<%s>>>' S; cat '" + path.string() +
                                             "'; printf '<<<%s>>>' E\r"));
        ASSERT_TRUE(client.wait_bytes(3, session, "<<<E>>>", std::chrono::seconds(60)));
    }
    std::shared_ptr<SessionRecordService> records;
    std::shared_ptr<WsManager> ws;
    ServerFixture server;
    TempDir files;
};

// What came between the markers cat_raw prints.
std::string between_markers(const std::string& text) {
    auto begin = text.find("<<<S>>>");
    auto end = text.find("<<<E>>>");
    return begin < end && end != std::string::npos ? text.substr(begin + 7, end - begin - 7) : std::string();
}

TEST_F(TerminalE2e, a_local_shell_over_the_socket) {
    NodeClient client(server.port());
    ASSERT_TRUE(client.wait([](const json& l) { return l.contains("connected"); }));
    ASSERT_TRUE(eventually([&] { return ws->room_size(WsManager::kAllRoom) == 1; }));
    ws->broadcast_all(RespSocketContext{95, "main", velmora::json::Value(nlohmann::json(1))});
    ASSERT_TRUE(client.wait_msg(95, "main"));

    client.emit(term_msg(0, "t1", json{{"shellId", bash_id()}, {"size", term_size(24, 80)}}));
    ASSERT_TRUE(client.wait_msg(0, "t1"));
    client.emit(term_msg(2, "t1", "echo hel''lo; echo pid=$$\r"));
    ASSERT_TRUE(client.wait_bytes(3, "t1", "hello"));
    client.emit(term_msg(3, "t1", term_size(40, 120)));
    client.emit(term_msg(2, "t1", "stty size\r"));
    ASSERT_TRUE(client.wait_bytes(3, "t1", "40 120"));

    // Garbage, an unknown type and a missing session id leave the connection working.
    client.emit("garbage");
    client.emit(json{{"type", 5}, {"session_id", "t1"}});
    client.emit(term_msg(2, "", "x"));
    client.emit(term_msg(2, "t1", "echo still-$((40+2))\r"));
    ASSERT_TRUE(client.wait_bytes(3, "t1", "still-42"));

    std::smatch m;
    auto out = client.bytes(3, "t1");
    ASSERT_TRUE(std::regex_search(out, m, std::regex("pid=(\\d+)")));
    pid_t pgid = std::stoi(m[1]);
    client.emit(term_msg(1, "t1"));
    // Closed, or the exit when the killed shell's exit came first.
    ASSERT_TRUE(wait_closed(client, "t1"));
    EXPECT_TRUE(eventually([&] { return ::killpg(pgid, 0) != 0; }));

    // The session was typed in: its recording stays, as an asciicast file.
    auto ids = RawDb(file).column("SELECT file_name FROM session_record");
    ASSERT_EQ(ids.size(), 1u);
    auto cast = read_file(dir / "recordings" / ids[0]);
    EXPECT_EQ(cast.rfind(R"({"height":24,)", 0), 0u);
    EXPECT_NE(cast.find(R"(,"m",""])"), std::string::npos);
}

// A recording that cannot start (its folder cannot be made) costs the
// terminal nothing and leaves no row that could not be played.
TEST_F(TerminalE2e, a_recording_that_cannot_start_leaves_the_terminal_working_and_no_row) {
    std::ofstream(dir / "recordings") << "in the way";
    NodeClient client(server.port());
    ASSERT_NO_FATAL_FAILURE(open_shell(client, "t1"));
    ASSERT_NO_FATAL_FAILURE(type_then_close(client, "t1", "echo still-$((40+2))\r", "still-42"));
    EXPECT_TRUE(RawDb(file).column("SELECT id FROM session_record").empty());
    EXPECT_TRUE(fs::is_regular_file(dir / "recordings"));
}

TEST_F(TerminalE2e, a_shell_closed_over_the_socket_saves_its_history_and_runs_its_exit_trap) {
    TempDir tmp;
    // The shell starts with this process's environment: no start-up file of
    // the user's, and a history file of the test's own.
    ScopedEnv home("HOME", tmp.path().c_str());
    ScopedEnv histfile("HISTFILE", (tmp / "history").c_str());
    NodeClient client(server.port());
    ASSERT_TRUE(client.wait([](const json& l) { return l.contains("connected"); }));
    client.emit(term_msg(0, "h1", json{{"shellId", bash_id()}, {"size", term_size(24, 80)}}));
    ASSERT_TRUE(client.wait_msg(0, "h1"));
    client.emit(term_msg(2, "h1", "echo typed-$((40+2))\r"));
    ASSERT_TRUE(client.wait_bytes(3, "h1", "typed-42"));
    client.emit(term_msg(2, "h1", "trap 'echo bye > " + (tmp / "trapped").string() + "' EXIT; echo trap-$((1+1))\r"));
    ASSERT_TRUE(client.wait_bytes(3, "h1", "trap-2"));
    client.emit(term_msg(1, "h1"));
    EXPECT_TRUE(eventually([&] { return read_file(tmp / "trapped") == "bye\n"; }, std::chrono::seconds(10)))
        << read_file(tmp / "trapped");
    EXPECT_TRUE(eventually([&] { return read_file(tmp / "history").find("echo typed-$((40+2))") != std::string::npos; },
                           std::chrono::seconds(10)))
        << read_file(tmp / "history");
}

// Every byte value, escape sequences, and UTF-8 sequences of two to four
// bytes at every offset, repeated: wherever the output is cut into events,
// some sequence is cut there.
std::string varied_stream(std::size_t size) {
    std::string out;
    const std::string utf8 = "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";  // é € and a 4-byte emoji
    for (unsigned round = 0; out.size() < size; ++round) {
        for (int b = 0; b < 256; ++b) out.push_back(static_cast<char>(b));
        out += "\x1b[31mred\x1b[0m\r\n";
        out.append(round % 7, 'a');
        for (int i = 0; i < 64; ++i) out += utf8;
        out += "\r\n";
    }
    out.resize(size);
    return out;
}

TEST_F(TerminalE2e, a_large_varied_output_arrives_whole_and_in_order) {
    auto data = varied_stream(768 * 1024);
    NodeClient client(server.port());
    cat_raw(client, "t1", data);
    // Raw output: the terminal passes every byte through unchanged.
    auto got = between_markers(client.bytes(3, "t1"));
    ASSERT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data) << "first difference at byte "
                             << std::mismatch(got.begin(), got.end(), data.begin()).first - got.begin();
    // Output merged into large events still goes in packets the client was told to expect.
    client.command({{"stats", true}});
    auto stats = client.wait([](const json& l) { return l.contains("stats"); });
    ASSERT_TRUE(stats);
    EXPECT_EQ((*stats)["stats"]["maxPayload"], 1000000);
    EXPECT_LE((*stats)["stats"]["largest"].get<int>(), 1000000);
    client.emit(term_msg(1, "t1"));
    // The test ends only after the shell is gone, not while its close still runs.
    ASSERT_TRUE(wait_closed(client, "t1"));
}

// The shell's output is recorded as it is read; a character cut between
// two reads is recorded whole, not as two replacement characters.
TEST_F(TerminalE2e, a_character_cut_between_output_reads_is_recorded_whole) {
    NodeClient client(server.port());
    ASSERT_NO_FATAL_FAILURE(open_shell(client, "u1"));
    ASSERT_NO_FATAL_FAILURE(
        type_then_close(client, "u1", "printf '<%s\\xc3' cut; sleep 0.5; printf '\\xa9>\\n'\r", "<cut\xc3\xa9>"));
    std::vector<std::string> ids;
    ASSERT_TRUE(eventually([&] {
        ids = RawDb(file).column("SELECT file_name FROM session_record WHERE ended_at > 0");
        return ids.size() == 1;
    }));
    auto cast = read_file(dir / "recordings" / ids[0]);
    EXPECT_NE(cast.find("<cut"), std::string::npos) << cast;
    EXPECT_NE(cast.find("\xc3\xa9>"), std::string::npos) << cast;
    EXPECT_EQ(cast.find("\xef\xbf\xbd"), std::string::npos) << cast;
}

// Text only (every ASCII byte, and characters of two to four bytes at every
// offset): its recording must give back exactly these characters.
std::string varied_text(std::size_t size) {
    std::string out;
    const std::string utf8 = "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";  // é € and a 4-byte emoji
    for (unsigned round = 0; out.size() < size; ++round) {
        for (int b = 0; b < 128; ++b) out.push_back(static_cast<char>(b));
        out.append(round % 7, 'a');
        for (int i = 0; i < 200; ++i) out += utf8;
        out += "\r\n";
    }
    return out;
}

// Large output goes out in many events and is recorded apart from sending
// them: the recording still holds every character, in order.
TEST_F(TerminalE2e, a_large_output_is_recorded_whole_and_in_order) {
    auto data = varied_text(3 << 20);
    NodeClient client(server.port());
    cat_raw(client, "r1", data);
    client.emit(term_msg(1, "r1"));
    ASSERT_TRUE(wait_closed(client, "r1"));
    EXPECT_TRUE(between_markers(client.bytes(3, "r1")) == data);

    std::vector<std::string> ids;
    ASSERT_TRUE(eventually([&] {
        ids = RawDb(file).column("SELECT file_name FROM session_record WHERE ended_at > 0");
        return ids.size() == 1;
    }));
    std::ifstream cast(dir / "recordings" / ids[0]);
    std::string line;
    ASSERT_TRUE(std::getline(cast, line));  // the header
    std::string recorded;
    double last_at = 0;
    std::size_t events = 0;
    while (std::getline(cast, line)) {
        auto ev = json::parse(line);
        EXPECT_GE(ev[0].get<double>(), last_at) << line.substr(0, 80);
        last_at = ev[0].get<double>();
        if (ev[1] == "o") {
            recorded += ev[2].get<std::string>();
            ++events;
        }
    }
    EXPECT_GT(events, 1u);
    auto got = between_markers(recorded);
    ASSERT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data) << "first difference at byte "
                             << std::mismatch(got.begin(), got.end(), data.begin()).first - got.begin();
}

TEST_F(TerminalE2e, serial_lines_over_the_socket) {
    TempDir tmp;
    SocatPair pair(tmp.path());
    ASSERT_TRUE(pair.ready()) << "socat did not start";
    auto dao = started<ConfigSerialDao>();
    entity::config_serial::Model row{};
    row.port_name = pair.a().string();
    row.baud_rate = 115200;
    row.data_bits = 8;
    row.stop_bits = 1;
    auto [dev, serial] =
        serial_handle_rig(ws, records, dao, row, "/nonexistent/ttyUSB5", tmp.path(), std::chrono::milliseconds(100));
    run_async(serial->start());

    NodeClient client(server.port());
    ASSERT_TRUE(client.wait([](const json& l) { return l.contains("connected"); }));
    client.emit(term_msg(90, "l1", json{{"portName", pair.a().string()}, {"size", term_size(24, 80)}}));
    ASSERT_TRUE(client.wait_msg(100, "l1"));
    int far = ::open(pair.b().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(far, 0);
    ASSERT_EQ(::write(far, "\x00\xffready", 7), 7);
    EXPECT_TRUE(client.wait_bytes(103, "l1", std::string("\x00\xffready", 7)));
    client.emit(term_msg(92, "l1", "AT\r"));
    char buf[4] = {};
    EXPECT_EQ(::read(far, buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "AT\r");

    client.emit(term_msg(90, "l2", json{{"portName", "/nonexistent/ttyUSB5"}, {"size", term_size(24, 80)}}));
    auto failed = client.wait_msg(102, "l2");
    ASSERT_TRUE(failed);
    EXPECT_EQ((*failed)["msg"]["payload"],
              "Failed to open serial /nonexistent/ttyUSB5: serial port unavailable: /nonexistent/ttyUSB5: "
              "No such file or directory");

    fs::create_symlink(fs::canonical(pair.b()), dev / "ttyUSB0");
    auto ports = client.wait_msg(120, "");
    ASSERT_TRUE(ports);
    EXPECT_EQ((*ports)["msg"]["payload"], json::array({(dev / "ttyUSB0").string()}));

    ::close(far);
    pair.stop();  // the cable is pulled
    EXPECT_TRUE(client.wait_msg(101, "l1"));
}

}  // namespace
}  // namespace velmora::test
