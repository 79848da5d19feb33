// How terminals end, on the real program with real peers, as a page that
// reacts to every event meets it: a second open of an open terminal's id
// leaves nothing of the terminal it replaced on that id (no close answer, no
// output); every close is answered once, the second of a pair and a close of
// a session that is not open included; a reopen closed at once leaves every
// recording ended and no recording file open; a line typed before a Telnet
// login that the device refuses reaches no login prompt, and the page is
// told; a serial line that takes no data holds up neither the socket's other
// terminals nor its own close; the ends the user asked for are logged as
// information.
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include "base/db/data_conn_factory.hpp"
#include "base/db_fixture.hpp"
#include "ftp_device.hpp"
#include "http_client.hpp"
#include "process_fixture.hpp"
#include "rdp_device.hpp"
#include "remote/ftp_peers.hpp"
#include "remote/telnet_peers.hpp"
#include "sshd_device.hpp"
#include "support/node_client.hpp"
#include "support/process_peer.hpp"
#include "support/ws_bridge.hpp"
#include "support/xrdp_server.hpp"
#include "telnet_device.hpp"

namespace velmora::test {
namespace terminal_ends_process_test {

using nlohmann::json;
using boost::beast::http::verb;

constexpr const char* kSshPassword = "pw-Ends-8Lk";

// One kind of terminal as the page speaks to it.
struct Kind {
    const char* name;
    int open, close, write, resize, opened, closed, output;  // write/resize/output 0: none
};
const Kind kShell{"local shell", 0, 1, 2, 3, 0, 1, 3};
const Kind kSsh{"SSH", 20, 21, 22, 23, 20, 21, 23};
const Kind kTelnet{"Telnet", 10, 11, 12, 13, 10, 11, 13};
const Kind kRdp{"remote desktop", 80, 81, 0, 0, 80, 81, 0};
const Kind kSerial{"serial line", 90, 91, 92, 0, 100, 101, 103};

class TerminalEndsProcess : public SshdProcessTest {
protected:
    void SetUp() override {
        if (!NodeClient::available()) GTEST_SKIP() << "socket.io-client is not installed: run npm install in tests/peers";
        if (!TelnetdServer::available()) GTEST_SKIP() << "telnetd or socat is not installed (scripts/install-deps.sh)";
        sshd_.emplace("Subsystem sftp /usr/lib/openssh/sftp-server\n"
                      "Match User root\n  PermitRootLogin yes\n  PasswordAuthentication yes\n",
                      kSshPassword);
        if (!sshd_->ok()) GTEST_SKIP() << sshd_->why();
        ASSERT_TRUE(telnetd_.ready());
        fs::create_directories(root / "xrdp");
        xrdp_ = std::make_unique<XrdpServer>(root / "xrdp", "tls", "high", "fork=true\n");
        ASSERT_NO_FATAL_FAILURE(launch_trusting(*sshd_));
        ssh_id_ = sshd_device(*sshd_, "ends-ssh", kSshPassword);
        telnet_id_ = telnet_device("ends-telnet", telnetd_.port());
        // A serial console: a shell behind a pseudo-terminal, as on a device's line.
        console_.emplace(std::vector<std::string>{"socat", "pty,raw,echo=0,link=" + line_.string(),
                                                  "EXEC:sh,pty,stderr,setsid,sane"});
        ASSERT_TRUE(eventually([&] { return fs::exists(line_); }, 5s)) << "socat did not start";
        save_line(line_);
        if (xrdp_->ready()) {
            rdp_id_ = data_of(http_call(verb::post, "/device/save_with_config",
                                        rdp_device_body("ends-rdp", xrdp_->port(), 1, true).dump()))["device"]["id"];
        }
    }

    void save_line(const fs::path& port) {
        data_of(http_call(verb::post, "/serial/config/save",
                          json{{"port_name", port.string()}, {"baud_rate", 115200}, {"data_bits", 8}, {"stop_bits", 1},
                               {"parity", "None"}, {"flow_control", "None"}}
                              .dump()));
    }
    // The kinds this machine can run, the remote desktop when xrdp is there.
    std::vector<const Kind*> kinds() const {
        std::vector<const Kind*> out{&kShell, &kSsh, &kTelnet, &kSerial};
        if (!rdp_id_.empty()) out.push_back(&kRdp);
        return out;
    }
    // A serial line opens `port`, the console unless given.
    json open_msg(const Kind& k, const std::string& session, const fs::path& port = {}) const {
        auto size = term_size(24, 80);
        if (&k == &kShell) return term_msg(k.open, session, json{{"shellId", "linux.bash"}, {"size", size}});
        if (&k == &kSerial) {
            return term_msg(k.open, session, json{{"portName", (port.empty() ? line_ : port).string()}, {"size", size}});
        }
        if (&k == &kRdp) size.update({{"pixel_width", 800}, {"pixel_height", 600}});
        const auto& id = &k == &kSsh ? ssh_id_ : &k == &kTelnet ? telnet_id_ : rdp_id_;
        return term_msg(k.open, session, json{{"deviceId", id}, {"size", size}});
    }
    static std::size_t count(NodeClient& c, int type, const std::string& session) {
        return c.payloads(type, session).size();
    }
    // Opens `session` and waits for it to have opened `n` times in all.
    void opened(NodeClient& c, const Kind& k, const std::string& session, std::size_t n = 1,
                const fs::path& port = {}) {
        c.emit(open_msg(k, session, port));
        ASSERT_TRUE(eventually([&] { return count(c, k.opened, session) >= n; }, 20s)) << json(c.lines()).dump();
    }
    // A line that the terminal runs shows its result.
    static void runs(NodeClient& c, const Kind& k, const std::string& session, const std::string& word) {
        if (!k.write) return;
        c.emit(term_msg(k.write, session, "echo " + word + "-$((6*7))\r"));
        EXPECT_TRUE(c.wait_bytes(k.output, session, word + "-42", 15s)) << c.bytes(k.output, session);
    }

    std::optional<Sshd> sshd_;
    TelnetdServer telnetd_;
    std::unique_ptr<XrdpServer> xrdp_;
    std::string ssh_id_, telnet_id_, rdp_id_;
    fs::path line_ = root / "ttyConsole";
    std::optional<ProcessPeer> console_;
};

TEST_F(TerminalEndsProcess, a_reopened_id_belongs_to_the_new_open_and_every_close_is_answered_once) {
    // A second open of an open id, and a third right behind it: the page hears
    // the new terminal only, which runs what it is given and closes once.
    for (const Kind* k : kinds()) {
        SCOPED_TRACE(std::string("reopened ") + k->name);
        NodeClient c(18790);
        ASSERT_TRUE(c.wait([](const json& l) { return l.contains("connected"); }));
        ASSERT_NO_FATAL_FAILURE(opened(c, *k, "re"));
        runs(c, *k, "re", "first");
        ASSERT_NO_FATAL_FAILURE(opened(c, *k, "re", 2));
        c.emit(open_msg(*k, "re"));
        ASSERT_TRUE(eventually([&] { return count(c, k->opened, "re") >= 3; }, 20s)) << json(c.lines()).dump();
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(count(c, k->closed, "re"), 0u) << json(c.lines()).dump();
        if (k->resize) c.emit(term_msg(k->resize, "re", term_size(30, 100)));
        runs(c, *k, "re", "third");
        c.emit(term_msg(k->close, "re"));
        EXPECT_TRUE(eventually([&] { return count(c, k->closed, "re") >= 1; }));
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(count(c, k->closed, "re"), 1u) << json(c.lines()).dump();
    }

    // Closes, each answered once: a pair sent back to back to an open
    // terminal, and a close of a session that is not open (never opened, or
    // closed already).
    struct Case {
        const char* what;
        bool open_first;
        int closes;
    };
    const Case cases[] = {
        {"two closes back to back of an open terminal", true, 2},
        {"three closes back to back of an open terminal", true, 3},
        {"a close of a session never opened", false, 1},
        {"two closes of a session never opened", false, 2},
    };
    for (const Kind* k : kinds()) {
        for (const auto& cs : cases) {
            SCOPED_TRACE(std::string(k->name) + ": " + cs.what);
            NodeClient c(18790);
            ASSERT_TRUE(c.wait([](const json& l) { return l.contains("connected"); }));
            if (cs.open_first) ASSERT_NO_FATAL_FAILURE(opened(c, *k, "cl"));
            c.emit_together(std::vector<json>(cs.closes, term_msg(k->close, "cl")));
            const auto want = static_cast<std::size_t>(cs.closes);
            EXPECT_TRUE(eventually([&] { return count(c, k->closed, "cl") >= want; }, 5s)) << json(c.lines()).dump();
            std::this_thread::sleep_for(500ms);
            EXPECT_EQ(count(c, k->closed, "cl"), want) << json(c.lines()).dump();
            // Closed for good: one more close is answered as the others.
            c.emit(term_msg(k->close, "cl"));
            EXPECT_TRUE(eventually([&] { return count(c, k->closed, "cl") == want + 1; }, 5s));
        }
    }

    // The ends the user asked for are information: opens closed while they
    // connect or stand open, replaced, or left by a socket that goes; input
    // and a resize sent behind the user's close, or to a session never opened.
    {
        NodeClient c(18790);
        ASSERT_TRUE(c.wait([](const json& l) { return l.contains("connected"); }));
        for (const Kind* k : kinds()) {
            c.emit_together({open_msg(*k, "gone"), term_msg(k->close, "gone")});
            ASSERT_NO_FATAL_FAILURE(opened(c, *k, "kept"));
            c.emit(open_msg(*k, "kept"));
            c.emit(open_msg(*k, "kept"));
        }
        std::this_thread::sleep_for(3s);
        // One session per serial port: the kept line gives the console back.
        c.emit(term_msg(kSerial.close, "kept"));
        ASSERT_TRUE(eventually([&] { return count(c, kSerial.closed, "kept") >= 1; }, 10s)) << json(c.lines()).dump();
        for (const Kind* k : kinds()) {
            if (!k->write) continue;
            ASSERT_NO_FATAL_FAILURE(opened(c, *k, "typed"));
            std::vector<json> late{term_msg(k->close, "typed"), term_msg(k->write, "typed", "echo late\r"),
                                   term_msg(k->write, "never", "echo never\r")};
            if (k->resize) {
                late.push_back(term_msg(k->resize, "typed", term_size(30, 100)));
                late.push_back(term_msg(k->resize, "never", term_size(30, 100)));
            }
            c.emit_together(late);
        }
        std::this_thread::sleep_for(2s);
    }
    std::this_thread::sleep_for(2s);
    const auto text = log();
    EXPECT_EQ(lines_at(text, "error", "open cancelled"), 0) << text;
    EXPECT_EQ(lines_at(text, "error", "消息处理失败"), 0) << text;
    EXPECT_EQ(lines_at(text, "warning", "socket closed"), 0) << text;
}

TEST_F(TerminalEndsProcess, a_serial_line_that_takes_no_data_holds_up_no_other_terminal) {
    // A line whose far end is a terminal nobody reads: once the pseudo-terminals
    // between are full, a write waits, each step up to the port's time-out.
    const auto deaf = root / "ttyDeaf", far = root / "ttyFar";
    ProcessPeer relay({"socat", "pty,raw,echo=0,link=" + deaf.string(), "pty,raw,echo=0,link=" + far.string()});
    ASSERT_TRUE(eventually([&] { return fs::exists(deaf) && fs::exists(far); }, 5s)) << "socat did not start";
    const int end = ::open(far.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(end, 0);
    save_line(deaf);
    // What the far end has taken once it reads again, until `last` came or nothing more does.
    auto drain = [&](const std::string& last) {
        std::string got;
        auto quiet = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < quiet && got.find(last) == std::string::npos) {
            pollfd p{end, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[65536];
            const auto n = ::read(end, buf, sizeof buf);
            if (n <= 0) continue;
            got.append(buf, static_cast<std::size_t>(n));
            quiet = std::chrono::steady_clock::now() + 5s;
        }
        return got;
    };
    // Far more than the pseudo-terminals hold, in pieces the socket takes;
    // each piece a letter of its own, the last one ending in a mark.
    constexpr int kPieces = 20;
    const std::string mark = "<end-of-input>";
    std::vector<json> pieces;
    std::string last;
    for (int i = 0; i < kPieces; ++i) {
        last = std::string(64 * 1024, static_cast<char>('a' + i));
        if (i == kPieces - 1) last += mark;
        pieces.push_back(term_msg(kSerial.write, "st", last));
    }

    NodeClient c(18790);
    ASSERT_TRUE(c.wait([](const json& l) { return l.contains("connected"); }));
    ASSERT_NO_FATAL_FAILURE(opened(c, kShell, "sh"));
    ASSERT_NO_FATAL_FAILURE(opened(c, kSerial, "st", 1, deaf));

    // The shell answers while the line's writes still wait: once the far end
    // reads, the last piece reaches it whole. A socket held by each write in
    // turn reads the shell's line only after every write has waited out its
    // time-out, the last piece lost with them.
    c.emit_together(pieces);
    c.emit(term_msg(kShell.write, "sh", "echo alive-$((6*7))\r"));
    EXPECT_TRUE(c.wait_bytes(kShell.output, "sh", "alive-42", 90s)) << c.bytes(kShell.output, "sh");
    const auto got = drain(mark);
    EXPECT_TRUE(got.ends_with(last)) << "the far end took " << got.size() << " bytes, the last piece not whole";
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end() - static_cast<std::ptrdiff_t>(std::min(got.size(), mark.size()))))
        << "the pieces came out of order";

    // A close behind a write that waits is answered once, within that write's
    // time-out; the writes behind it are dropped; the shell answers meanwhile.
    c.emit_together(pieces);
    c.emit(term_msg(kSerial.close, "st"));
    runs(c, kShell, "sh", "still");
    EXPECT_TRUE(eventually([&] { return count(c, kSerial.closed, "st") >= 1; }, 15s)) << json(c.lines()).dump();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(count(c, kSerial.closed, "st"), 1u) << json(c.lines()).dump();
    EXPECT_EQ(drain(mark).find(mark), std::string::npos);

    // A second open behind writes that wait replaces the line: the new port,
    // a console that echoes, takes none of them, and no close is heard.
    ASSERT_NO_FATAL_FAILURE(opened(c, kSerial, "st", 2, deaf));
    c.emit_together(pieces);
    ASSERT_NO_FATAL_FAILURE(opened(c, kSerial, "st", 3, line_));
    runs(c, kSerial, "st", "again");
    const auto echoed = c.bytes(kSerial.output, "st");
    for (int i = 0; i < kPieces; ++i) {
        EXPECT_EQ(echoed.find(std::string(64, static_cast<char>('a' + i))), std::string::npos) << "piece " << i;
    }
    EXPECT_EQ(count(c, kSerial.closed, "st"), 1u) << json(c.lines()).dump();
    c.emit(term_msg(kSerial.close, "st"));
    EXPECT_TRUE(eventually([&] { return count(c, kSerial.closed, "st") >= 2; }, 5s)) << json(c.lines()).dump();
    ::close(end);
}

// Whether no session holds `port` (as terminal programs hold one, with an
// exclusive lock on the device).
bool port_free(const fs::path& port) { return ::system(("flock --nonblock '" + port.string() + "' true").c_str()) == 0; }

// The program's descriptors open on a recording's file.
int recording_descriptors(pid_t pid) {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code link_ec;
        n += fs::read_symlink(e.path(), link_ec).string().find("/recordings/") != std::string::npos;
    }
    return n;
}

// Every recording comes to its end, and the program holds none of their files.
void every_recording_ends(pid_t pid) {
    EXPECT_TRUE(eventually([&] { return recording_descriptors(pid) == 0; }, 10s)) << recording_descriptors(pid);
    EXPECT_TRUE(eventually([&] {
        const auto rows = data_of(http_call(verb::get, "/session_record/list"));
        return std::all_of(rows.begin(), rows.end(), [](const json& row) { return row["ended_at"] != 0; });
    })) << data_of(http_call(verb::get, "/session_record/list")).dump();
}

TEST_F(TerminalEndsProcess, a_quick_reopen_closed_at_once_ends_every_recording) {
    // An open, a few milliseconds later a reopen with two closes right behind
    // it, then the socket goes, again and again: every recording that one of
    // those opens began ends, and the program holds none of their files.
    const pid_t pid = started.back().pid;
    for (const Kind* k : kinds()) {
        if (k == &kRdp) continue;  // records nothing
        SCOPED_TRACE(k->name);
        for (int i = 0; i < 12; ++i) {
            NodeClient c(18790);
            ASSERT_TRUE(c.wait([](const json& l) { return l.contains("connected"); }));
            c.emit(open_msg(*k, "q"));
            std::this_thread::sleep_for(std::chrono::milliseconds(5 + i));
            c.emit_together({open_msg(*k, "q"), term_msg(k->close, "q"), term_msg(k->close, "q")});
            std::this_thread::sleep_for(300ms);
        }
    }
    EXPECT_TRUE(eventually([&] { return recording_descriptors(pid) == 0; }, 10s)) << recording_descriptors(pid);
    const auto rows = data_of(http_call(verb::get, "/session_record/list"));
    for (const auto& row : rows) EXPECT_NE(row["ended_at"], 0) << row;
}

// The program's threads of this name.
int threads_named(pid_t pid, const std::string& name) {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream comm(e.path() / "comm");
        std::string got;
        std::getline(comm, got);
        n += got == name;
    }
    return n;
}

TEST_F(TerminalEndsProcess, a_terminal_closed_while_its_recording_waits_for_the_database_ends_clean) {
    // Another program holds the database while terminals open and close (a
    // backup, say): each recording's start waits for it. Every close is
    // answered meanwhile, nothing speaks on the id after its answer, and once
    // the database is free every recording has ended and the program goes on.
    const pid_t pid = started.back().pid;
    std::vector<const Kind*> recorded;
    for (const Kind* k : kinds())
        if (k != &kRdp) recorded.push_back(k);
    std::vector<std::unique_ptr<NodeClient>> pages;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto& c = *pages.emplace_back(std::make_unique<NodeClient>(18790));
        ASSERT_TRUE(c.wait([](const json& l) { return l.contains("connected"); }));
        {
            RawDb held(DataConnFactory::db_file(data));
            held.exec("BEGIN EXCLUSIVE");
            const auto from = std::chrono::steady_clock::now();
            for (const Kind* k : recorded) c.emit(open_msg(*k, k->name));
            std::this_thread::sleep_for(std::chrono::milliseconds(100 * round));
            for (const Kind* k : recorded) c.emit(term_msg(k->close, k->name));
            // Past the time a close waits for its terminal's last event.
            std::this_thread::sleep_until(from + 3500ms);
            held.exec("COMMIT");
        }
        for (const Kind* k : recorded) {
            EXPECT_TRUE(eventually([&] { return count(c, k->closed, k->name) >= 1; }, 10s))
                << k->name << ": " << json(c.lines()).dump();
        }
    }
    every_recording_ends(pid);
    NodeClient c(18790);
    ASSERT_TRUE(c.wait([](const json& l) { return l.contains("connected"); }));
    for (const Kind* k : recorded) {
        SCOPED_TRACE(k->name);
        ASSERT_NO_FATAL_FAILURE(opened(c, *k, "after"));
        runs(c, *k, "after", "alive");
        c.emit(term_msg(k->close, "after"));
        EXPECT_TRUE(eventually([&] { return count(c, k->closed, "after") >= 1; }, 10s));
    }
    // No terminal's thread outlives its close.
    EXPECT_TRUE(eventually([&] { return threads_named(pid, "pty-reader") == 0; }, 10s)) << threads_named(pid, "pty-reader");
    // Whatever came late has come by now: a close's answer was its id's last word.
    for (const auto& page : pages) {
        const auto lines = page->lines();
        for (const Kind* k : recorded) {
            auto on_id = [&](const json& l) { return l.contains("msg") && l["msg"]["session_id"] == k->name; };
            auto answer = std::find_if(lines.begin(), lines.end(),
                                       [&](const json& l) { return on_id(l) && l["msg"]["type"] == k->closed; });
            if (answer == lines.end()) continue;
            EXPECT_EQ(std::find_if(answer + 1, lines.end(), on_id), lines.end()) << k->name << ": " << json(lines).dump();
        }
    }
}

TEST_F(TerminalEndsProcess, a_reopen_of_a_line_or_a_desktop_ends_what_it_replaces_whatever_comes_after) {
    // A serial line typed into, or a desktop, then reopened: with what does
    // not open (a missing port, a missing device), or with the socket dropped
    // right behind the reopen. What it replaced ends all the same: no
    // recording file stays open, no row unended, no end of a recording
    // fails, no connection to the desktop's server stays.
    const pid_t pid = started.back().pid;
    struct Case {
        const char* what;
        bool missing;
        int drop_after_ms;  // < 0: no drop, the page closes the session
    };
    const Case cases[] = {
        {"reopened on what does not open", true, -1},
        {"reopened, the socket dropped at once", false, 0},
        {"reopened, the socket dropped 30 ms later", false, 30},
        {"reopened on what does not open, the socket dropped at once", true, 0},
    };
    std::vector<const Kind*> kinds{&kSerial};
    if (!rdp_id_.empty()) kinds.push_back(&kRdp);
    for (const Kind* k : kinds) {
        const bool serial = k == &kSerial;
        // A reopen that does not open, and how the page hears it.
        auto missing = [&] {
            if (serial) return open_msg(kSerial, "r", root / "ttyMissing");
            return term_msg(kRdp.open, "r", json{{"deviceId", "missing"}, {"size", open_msg(kRdp, "r")["payload"]["data"]["size"]}});
        };
        auto refused = [&](NodeClient& c) {
            if (serial) return count(c, 102, "r") >= 1;
            const auto steps = c.payloads(84, "r");
            return std::any_of(steps.begin(), steps.end(),
                               [](const json& p) { return p.dump().find("device not found") != std::string::npos; });
        };
        for (const auto& cs : cases) {
            SCOPED_TRACE(std::string(k->name) + ": " + cs.what);
            for (int round = 0; round < 4; ++round) {
                // The line a dropped socket held is given back as its socket's end is handled.
                ASSERT_TRUE(eventually([&] { return port_free(line_) && peer_connections(pid) == 0; }, 10s))
                    << peer_connections(pid) << " connections";
                auto c = std::make_unique<NodeClient>(18790);
                ASSERT_TRUE(c->wait([](const json& l) { return l.contains("connected"); }));
                ASSERT_NO_FATAL_FAILURE(opened(*c, *k, "r"));
                runs(*c, *k, "r", "typed");
                c->emit(cs.missing ? missing() : open_msg(*k, "r"));
                if (cs.drop_after_ms >= 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(cs.drop_after_ms));
                    c.reset();
                    continue;
                }
                EXPECT_TRUE(eventually([&] { return refused(*c); }, 10s)) << json(c->lines()).dump();
                // Refused, the reopen has ended the desktop it replaced.
                EXPECT_TRUE(eventually([&] { return peer_connections(pid) == 0; }, 10s)) << peer_connections(pid);
                c->emit(term_msg(k->close, "r"));
                EXPECT_TRUE(eventually([&] { return count(*c, k->closed, "r") >= 1; }, 10s));
            }
        }
    }
    every_recording_ends(pid);
    EXPECT_EQ(lines_at(log(), "warning", "会话录像收尾失败"), 0) << log();
}

TEST_F(TerminalEndsProcess, a_serial_port_already_open_is_refused_by_name_and_its_session_goes_on) {
    // The port held by a session of this program, or by another program as
    // terminal programs hold one (an exclusive lock on the device).
    const auto held = root / "ttyHeld", held_far = root / "ttyHeldFar";
    ProcessPeer relay({"socat", "pty,raw,echo=0,link=" + held.string(), "pty,raw,echo=0,link=" + held_far.string()});
    ASSERT_TRUE(eventually([&] { return fs::exists(held); }, 5s)) << "socat did not start";
    save_line(held);
    // Waiting for the lock: the check below takes it for a moment too.
    ProcessPeer other({"flock", held.string(), "sleep", "60"});
    ASSERT_TRUE(eventually([&] { return !port_free(held); }, 5s)) << "flock did not take the port";

    NodeClient c(18790);
    ASSERT_TRUE(c.wait([](const json& l) { return l.contains("connected"); }));
    ASSERT_NO_FATAL_FAILURE(opened(c, kSerial, "first"));
    struct Case {
        const char* what;
        std::string session;
        fs::path port;
    };
    const Case cases[] = {
        {"a second session of the port this program holds", "second", line_},
        {"a session of the port another program holds", "third", held},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.what);
        c.emit(open_msg(kSerial, cs.session, cs.port));
        ASSERT_TRUE(eventually([&] { return count(c, 102, cs.session) >= 1; }, 10s)) << json(c.lines()).dump();
        const std::string refusal = c.payloads(102, cs.session).front();
        EXPECT_NE(refusal.find("Failed to open serial " + cs.port.string()), std::string::npos) << refusal;
        EXPECT_NE(refusal.find("busy"), std::string::npos) << refusal;
        EXPECT_EQ(count(c, kSerial.opened, cs.session), 0u);
    }
    // The first session goes on, alone on its line.
    runs(c, kSerial, "first", "alone");
    EXPECT_EQ(count(c, kSerial.closed, "first"), 0u) << json(c.lines()).dump();
    // A reopen of the same session takes the port it held back.
    ASSERT_NO_FATAL_FAILURE(opened(c, kSerial, "first", 2));
    runs(c, kSerial, "first", "again");

    // A session closed while its port opens lets go of it for an open on
    // another id sent right behind, in whichever order the two reach the port.
    c.emit(term_msg(kSerial.close, "first"));
    ASSERT_TRUE(eventually([&] { return count(c, kSerial.closed, "first") >= 1; }, 10s));
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const auto gone = "gone" + std::to_string(round), next = "next" + std::to_string(round);
        c.emit_together({open_msg(kSerial, gone), term_msg(kSerial.close, gone), open_msg(kSerial, next)});
        ASSERT_TRUE(eventually([&] { return count(c, kSerial.opened, next) + count(c, 102, next) >= 1; }, 10s));
        EXPECT_EQ(count(c, 102, next), 0u) << json(c.lines()).dump();
        c.emit(term_msg(kSerial.close, next));
        ASSERT_TRUE(eventually([&] { return count(c, kSerial.closed, next) >= 1; }, 10s)) << json(c.lines()).dump();
    }
}

TEST_F(TerminalEndsProcess, input_typed_before_a_refused_telnet_login_reaches_no_login_prompt) {
    // Typed with the open, in one message or a key at a time as a page sends
    // them.
    struct Case {
        const char* what;
        std::vector<std::string> keys;
    };
    const Case cases[] = {
        {"a line in one message", {"echo typed-$((6*7))\r"}},
        {"a line a few keys at a time", {"ec", "ho ty", "ped-$((6*7))", "\r"}},
    };
    const auto refused = telnet_device("refused", telnetd_.port());
    {
        auto full = data_of(http_call(verb::get, "/device/" + refused + "/with_config"));
        full["config_telnet"]["base"]["password"] = "not-the-password";
        data_of(http_call(verb::post, "/device/update_with_config", full.dump()));
    }
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.what);
        NodeClient c(18790);
        ASSERT_TRUE(c.wait([](const json& l) { return l.contains("connected"); }));
        std::vector<json> msgs{term_msg(10, "t", json{{"deviceId", refused}, {"size", term_size(24, 80)}})};
        for (const auto& key : cs.keys) msgs.push_back(term_msg(12, "t", key));
        c.emit_together(msgs);
        // The device refused the password and asks for a login again.
        ASSERT_TRUE(c.wait_bytes(13, "t", "Login incorrect", 20s)) << c.bytes(13, "t");
        std::this_thread::sleep_for(1500ms);
        // What the login prompt got is echoed by the device: not the line.
        auto out = c.bytes(13, "t");
        const auto after = out.substr(out.find("Login incorrect"));
        EXPECT_EQ(after.find("typed"), std::string::npos) << out;
        // The page is told, once, that it was not sent.
        const auto told = c.payloads(12, "t");
        ASSERT_EQ(told.size(), 1u) << json(c.lines()).dump();
        EXPECT_NE(told[0].get<std::string>().find("not sent"), std::string::npos) << told[0];
        // What the user types from here on is theirs: the login goes on.
        c.emit_together({term_msg(12, "t", "tester\r"), term_msg(12, "t", "s3cret\r")});
        EXPECT_TRUE(c.wait_bytes(13, "t", "R1# ", 15s)) << c.bytes(13, "t");
        c.emit(term_msg(12, "t", "echo later-$((6*7))\r"));
        EXPECT_TRUE(c.wait_bytes(13, "t", "later-42", 10s)) << c.bytes(13, "t");
        out = c.bytes(13, "t");
        EXPECT_EQ(out.find("typed-42"), std::string::npos) << out;
    }
}

// The program's child processes.
int child_processes(pid_t pid) {
    int n = 0;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream f(task.path() / "children");
        for (pid_t child; f >> child;) ++n;
    }
    return n;
}

// The partial files of a transfer anywhere under `dir`.
std::vector<std::string> part_files_under(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->path().filename().string().find(".velmora-part") != std::string::npos) out.push_back(it->path());
    }
    return out;
}

// A page used at random for a while (VELMORA_SOAK_SECONDS, ten minutes
// unless given) over every kind: terminals of each kind opened, typed into,
// resized, reopened and closed; local, SFTP and FTP panes opened and closed,
// downloads and uploads started on them and stopped by a close or a cancel;
// the socket dropped at any moment. About every half minute the page closes
// all it touched and drops its socket, or just drops it: each close has been
// answered exactly once, and nothing stays behind (a recording open, a row
// unended, a child process, a connection, a partial file). Run by the
// "slow" test of this name.
TEST_F(TerminalEndsProcess, DISABLED_a_random_page_like_run_over_every_kind_leaves_nothing_behind) {
    Vsftpd ftpd(0, 4u << 20);
    ASSERT_TRUE(ftpd.ready());
    const std::string ftp_id = ftp_device(ftpd.port());
    const pid_t pid = started.back().pid;
    const fs::path local = root / "soak-local", sftp_dir = sshd_->dir() / "soak", ftp_dir = ftpd.root() / "pub";
    for (const auto& dir : {local, sftp_dir, ftp_dir}) fs::create_directories(dir);
    // Sparse sources: large enough that a stop often meets a transfer midway.
    for (int i = 0; i < 3; ++i) {
        for (const auto& [dir, size] : {std::pair{sftp_dir, 256u << 20}, std::pair{ftp_dir, 16u << 20}, std::pair{local, 64u << 20}}) {
            const auto file = dir / ("src-" + std::to_string(i) + ".bin");
            std::ofstream(file).close();
            fs::resize_file(file, size);
            fs::permissions(file, fs::perms(0644));
        }
    }
    const char* seconds = std::getenv("VELMORA_SOAK_SECONDS");
    const auto run_for = std::chrono::seconds(seconds ? std::atoi(seconds) : 600);
    const int children_at_rest = child_processes(pid);
    std::mt19937 rng(std::random_device{}());
    auto pick = [&](int n) { return static_cast<int>(std::uniform_int_distribution<int>(0, n - 1)(rng)); };
    const auto terminal_kinds = kinds();
    struct Pane {
        const char* id;
        json open;
        bool opening = false;   // an open sent since the last close
        std::size_t heard = 0;  // open answers heard before it
        std::string side;       // its client-transfer id once open
    };

    const auto until = std::chrono::steady_clock::now() + run_for;
    int rounds = 0, actions = 0, transfers = 0;
    while (std::chrono::steady_clock::now() < until) {
        ++rounds;
        SCOPED_TRACE("round " + std::to_string(rounds));
        auto c = std::make_unique<NodeClient>(18790);
        ASSERT_TRUE(c->wait([](const json& l) { return l.contains("connected"); }));
        std::map<std::pair<int, std::string>, std::size_t> closes;  // (answer type, session) -> closes sent
        std::vector<Pane> panes{{"L", {{"deviceId", "000000"}}},
                                {"S", {{"deviceId", ssh_id_}}},
                                {"F", {{"deviceId", ftp_id}, {"protocol", 7}}}};
        auto pane_side = [&](Pane& p) {
            if (p.opening && p.side.empty()) {
                const auto opened = c->payloads(40, p.id);
                if (opened.size() > p.heard) p.side = opened.back()["clientTransferId"];
            }
            return p.side;
        };
        bool dropped = false;
        const auto round_end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!dropped && std::chrono::steady_clock::now() < round_end) {
            ++actions;
            const int what = pick(100);
            const Kind& k = *terminal_kinds[pick(static_cast<int>(terminal_kinds.size()))];
            const std::string session = std::string(k.name).substr(0, 3) + (pick(2) ? "-a" : "-b");
            if (what < 22) {
                // A desktop opens seldom: each is a server's X session.
                if (&k != &kRdp || pick(4) == 0) c->emit(open_msg(k, session));
            } else if (what < 42) {
                if (k.write) c->emit(term_msg(k.write, session, "echo w-$((6*7))\r"));
            } else if (what < 46) {
                if (k.resize) c->emit(term_msg(k.resize, session, term_size(20 + pick(30), 60 + pick(100))));
            } else if (what < 60) {
                c->emit(term_msg(k.close, session));
                ++closes[{k.closed, session}];
            } else if (what < 68) {
                auto& p = panes[pick(3)];
                if (!p.opening) {
                    p.heard = c->payloads(40, p.id).size();
                    p.opening = true;
                    c->emit(term_msg(40, p.id, p.open));
                }
            } else if (what < 82) {
                // A download from a remote pane, or an upload to the SFTP pane.
                auto& lp = panes[0];
                auto& rp = panes[1 + pick(2)];
                const bool upload = rp.id == std::string("S") && pick(3) == 0;
                if (pane_side(lp).empty() || pane_side(rp).empty()) continue;
                const std::string n = std::to_string(++transfers);
                const fs::path target = (upload ? sftp_dir : local) / ("t" + n);
                fs::create_directories(target);
                const std::string remote_dir = rp.id == std::string("S") ? sftp_dir.string() : "/pub";
                c->emit(term_msg(49, upload ? rp.id : lp.id,
                                 json{{"names", {"src-" + std::to_string(pick(3)) + ".bin"}},
                                      {"sourcePath", upload ? local.string() : remote_dir},
                                      {"targetPath", target.string()},
                                      {"sideSessionId", upload ? rp.id : lp.id},
                                      {"sourceClientTransferId", upload ? lp.side : rp.side},
                                      {"targetClientTransferId", upload ? rp.side : lp.side}}));
            } else if (what < 88) {
                auto& p = panes[pick(3)];
                c->emit(term_msg(41, p.id, json::object()));
                ++closes[{41, p.id}];
                p.side.clear();
                p.opening = false;
            } else if (what < 93) {
                // A cancel of the newest transfer a pane shows.
                auto& p = panes[pick(3)];
                const auto steps = c->payloads(57, p.id);
                if (!steps.empty()) c->emit(term_msg(54, p.id, json{{"respId", steps.back()["respId"]}}));
            } else if (what < 94) {
                // Waits: a transfer, a connect or a desktop's frames go on.
                std::this_thread::sleep_for(std::chrono::milliseconds(200 + pick(1000)));
            } else if (what < 95) {
                c.reset();
                dropped = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(pick(200)));
        }
        if (!dropped) {
            // The page closes what it touched: every close it sent is answered once.
            for (const Kind* k : terminal_kinds) {
                for (const char* tail : {"-a", "-b"}) {
                    const std::string session = std::string(k->name).substr(0, 3) + tail;
                    c->emit(term_msg(k->close, session));
                    ++closes[{k->closed, session}];
                }
            }
            for (const auto& p : panes) {
                c->emit(term_msg(41, p.id, json::object()));
                ++closes[{41, p.id}];
            }
            for (const auto& [key, sent] : closes) {
                EXPECT_TRUE(eventually([&] { return c->payloads(key.first, key.second).size() >= sent; }, 30s))
                    << key.second << ": " << c->payloads(key.first, key.second).size() << " of " << sent;
            }
            std::this_thread::sleep_for(1s);
            for (const auto& [key, sent] : closes) {
                EXPECT_EQ(c->payloads(key.first, key.second).size(), sent) << key.second;
            }
            c.reset();
        }
        // Nothing stays behind.
        EXPECT_TRUE(eventually([&] { return recording_descriptors(pid) == 0; }, 20s)) << recording_descriptors(pid);
        EXPECT_TRUE(eventually([&] {
            const auto rows = data_of(http_call(verb::get, "/session_record/list"));
            return std::all_of(rows.begin(), rows.end(), [](const json& row) { return row["ended_at"] != 0; });
        }, 20s)) << data_of(http_call(verb::get, "/session_record/list")).dump();
        EXPECT_TRUE(eventually([&] { return peer_connections(pid) == 0; }, 20s)) << peer_connections(pid);
        EXPECT_TRUE(eventually([&] { return child_processes(pid) <= children_at_rest; }, 20s))
            << child_processes(pid) << " children, " << children_at_rest << " at rest";
        for (const auto& dir : {local, sftp_dir, ftp_dir}) {
            EXPECT_TRUE(eventually([&] { return part_files_under(dir).empty(); }, 20s)) << json(part_files_under(dir)).dump();
        }
        EXPECT_TRUE(port_free(line_));
        if (HasFailure()) break;
    }
    // Failures the page is answered with are no faults: an FTP pane's open
    // tries to load its owners' names over SSH, which this FTP server's host
    // does not serve, and a second line on the console's port is refused.
    const auto text = log();
    const int errors = lines_at(text, "error", "") - lines_at(text, "error", "加载身份映射打开会话失败") -
                       lines_at(text, "error", "Device or resource busy");
    std::cout << rounds << " rounds, " << actions << " actions, " << transfers << " transfers; " << errors
              << " error lines" << std::endl;
    EXPECT_EQ(errors, 0) << text;
}

}  // namespace terminal_ends_process_test
}  // namespace velmora::test
