// The SSH and Telnet command batches through the real approval gate and the
// chat's socket room, against real sshd and telnetd devices of a real app.db:
// the question, the rows, the one done event, the live chunks and the pooled
// logins.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <set>

#include "ai/tools/remote/tool_ssh_shell_batch.hpp"
#include "ai/tools/remote/tool_telnet_shell_batch.hpp"
#include "device_tools_fixture.hpp"
#include "remote/telnet/gate/telnet_session_gate.hpp"
#include "remote/telnet_login_config.hpp"
#include "remote/telnet_peers.hpp"

namespace velmora::test {
namespace device_batch_tools_test {

using namespace std::chrono_literals;
using json = nlohmann::json;

class DeviceBatchTools : public DeviceTools {
protected:
    void SetUp() override {
        DeviceTools::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ssh = std::make_shared<ToolSshShellBatch>(ssh_parts(300s));
        telnet = std::make_shared<ToolTelnetShellBatch>(telnet_parts(300s));
    }

    ToolSshShellBatch::Parts ssh_parts(std::chrono::seconds limit) {
        return {nullptr, devices, ssh_configs, done, chunks, gate, pool, sessions, factory, limit};
    }
    ToolTelnetShellBatch::Parts telnet_parts(std::chrono::seconds limit) {
        return {nullptr, devices, done, chunks, gate, pool, sessions, limit};
    }

    std::string telnet_device(std::uint16_t port, const std::string& name, std::int16_t max_sessions = 10) {
        auto id = bare(name);
        run(telnet_configs->insert(telnetd_login_config(id, port, max_sessions)));
        return id;
    }

    static json args(std::vector<std::string> ids, std::string command, const std::string& call_id,
                     std::optional<std::string> title = std::nullopt) {
        json a{{"device_ids", ids}, {"command", command}, {"__internal_call_id", call_id}};
        if (title) a["title"] = *title;
        return a;
    }

    std::shared_ptr<ToolSshShellBatch> ssh;
    std::shared_ptr<ToolTelnetShellBatch> telnet;
};

TEST_F(DeviceBatchTools, an_ssh_batch_asks_once_answers_a_row_per_device_and_logs_in_once_per_request) {
    Sshd sshd;
    REQUIRE_PEER_SSHD(sshd);
    auto a = ssh_device(sshd, "alpha");
    auto b = ssh_device(sshd, "beta");
    // Reached as "localhost", whose host key nobody trusted: its login fails.
    auto stranger = ssh_device(sshd, "stranger");
    {
        auto row = run(devices->find_by_id(stranger));
        auto copy = row->get();
        copy.host = "localhost";
        run(devices->update(std::move(copy)));
    }
    auto ctx = open("r1");
    const std::vector<std::string> asked_ids = {" " + b, a, "nope", "000000", stranger, a + " ", ""};
    auto call = start_call(ssh, ctx, args(asked_ids, "  printf 'x\\n'; exit 1", "c1", "探测").dump(), "c1");
    ASSERT_TRUE(answer_when_asked("c1")) << "the batch is asked about";
    auto out = finish(call);
    EXPECT_EQ(out.error, "");

    // One question for the whole batch, with the cleaned ids and the command as given.
    auto asked = questions("c1");
    ASSERT_EQ(asked.size(), 1u);
    const std::vector<std::string> ids = {b, a, "nope", "000000", stranger};
    EXPECT_EQ(asked[0]["args"], (json{{"device_ids", ids}, {"command", "  printf 'x\\n'; exit 1"}, {"title", "探测"},
                                      {"__internal_call_id", nullptr}}));

    // The call's only done event holds every row, in the cleaned order.
    auto done_events = delivered(69, "c1");
    std::this_thread::sleep_for(200ms);
    done_events = room(69, "c1");
    ASSERT_EQ(done_events.size(), 1u);
    auto rows = json::parse(done_events[0]["result"].get<std::string>());
    ASSERT_EQ(rows.size(), 5u);
    for (int i : {0, 1}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rows[i]["ok"], true);
        EXPECT_EQ(rows[i]["output"], "x\n");
        EXPECT_EQ(rows[i]["exit_code"], 1) << "a failing command still ran";
        EXPECT_EQ(rows[i]["error"], nullptr);
        EXPECT_EQ(rows[i]["host"], "127.0.0.1");
    }
    EXPECT_EQ(rows[0]["name"], "beta");
    EXPECT_EQ(rows[1]["name"], "alpha");
    EXPECT_EQ(rows[2], (json{{"ok", false}, {"name", ""}, {"host", ""}, {"output", ""}, {"device_id", "nope"},
                             {"error", "device not found: nope"}, {"exit_code", nullptr}}));
    EXPECT_EQ(rows[3]["error"], "cannot run remote SSH against the local device");
    EXPECT_EQ(rows[4]["name"], "stranger");
    EXPECT_EQ(rows[4]["host"], "localhost");
    // Said in words, not as a document inside the text: the key needs trusting.
    const std::string error = rows[4]["error"];
    EXPECT_TRUE(json::parse(error, nullptr, false).is_discarded()) << error;
    EXPECT_NE(error.find("Host key verification failed: the server's ssh-ed25519 key SHA256:"), std::string::npos)
        << error;
    EXPECT_NE(error.find("\nHint: The server's host key is not trusted yet; open a terminal (or the file manager) "
                         "of this device once to check the key and trust it"),
              std::string::npos)
        << error;

    // One item per row for the model, titled by the device.
    ASSERT_TRUE(out.items);
    ASSERT_EQ(out.items->size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ((*out.items)[i].title, "===== " + ids[i] + " =====");
        EXPECT_EQ(json::parse((*out.items)[i].text), rows[i]);
    }
    // Live output, per device.
    std::set<std::string> streamed;
    for (const auto& c : delivered(70, "c1", 2))
        if (c["delta"].get<std::string>().find('x') != std::string::npos) streamed.insert(c["deviceId"]);
    EXPECT_EQ(streamed, (std::set<std::string>{a, b}));

    // Both devices are one SSH target: one login, kept for the request; a second call logs in to nobody new.
    // That call starts before the stream has filed its cancel token (the stream does it in another task):
    // it runs all the same.
    EXPECT_TRUE(eventually([&] { return sshd.connections() == 1; })) << sshd.connections();
    auto again = start_call(ssh, ctx, args({a}, "echo again", "c2").dump());
    ASSERT_TRUE(answer_when_asked("c2"));
    EXPECT_EQ(finish(again).error, "");
    EXPECT_EQ(json::parse(delivered(69, "c2").at(0)["result"].get<std::string>())[0]["output"], "again\n");
    EXPECT_EQ(sshd.connections(), 1u);
    // The request's end closes them.
    ssh->on_stop("r1");
    EXPECT_TRUE(eventually([&] { return sshd.connections() == 0; }, 10s)) << sshd.connections();
}

TEST_F(DeviceBatchTools, a_refused_batch_touches_no_device_and_asks_nothing) {
    Sshd sshd;
    REQUIRE_PEER_SSHD(sshd);
    auto a = ssh_device(sshd, "alpha");
    auto ctx = open("r1");
    std::vector<std::string> many;
    for (int i = 0; i < 51; ++i) many.push_back("d" + std::to_string(i));
    struct Case {
        const char* name;
        std::string args;
        bool registered;
        std::string error;
    } cases[] = {
        {"no call id", json{{"device_ids", {a}}, {"command", "true"}}.dump(), false,
         "internal_call_id of the tool call is missing"},
        {"blank command", args({a}, " \n \n", "k1").dump(), true, "command is empty"},
        {"blank ids", args({" ", ""}, "true", "k2").dump(), true, "device_ids is empty"},
        {"51 ids", args(many, "true", "k3").dump(), true,
         "device_ids allows at most 50 devices, got 51"},
        {"ids as text", json{{"device_ids", a}, {"command", "true"}}.dump(), false,
         "failed to parse tool arguments: invalid type: string"},
        {"not an object", "\"uptime\"", false, "struct ToolSshShellBatchArgs"},
        {"no command", json{{"device_ids", {a}}}.dump(), false, "failed to parse tool arguments: "},
        {"a key twice", R"({"device_ids":["x"],"command":"a","command":"b"})", false, "failed to parse tool arguments: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = start_call(ssh, ctx, c.args, c.registered ? std::optional<std::string>(json::parse(c.args)["__internal_call_id"].get<std::string>())
                                             : std::nullopt);
        auto out = finish(f);
        EXPECT_NE(out.error.find(c.error), std::string::npos) << out.error;
    }
    // A request the session cache does not know has no call to cancel.
    auto stray_ctx = orphan("gone");
    auto stray = start_call(ssh, stray_ctx, args({a}, "true", "k4").dump());
    EXPECT_EQ(finish(stray).error, "tool cancel not found: req_id=gone run_id=" + stray_ctx->run_id + " call_id=k4");
    // Without a run context nothing is looked at.
    auto orphaned = start_call(ssh, std::shared_ptr<AiRunContext>(), args({a}, "true", "k5").dump());
    EXPECT_NE(finish(orphaned).error.find("was not found"), std::string::npos);

    // A rejection is the gate's error: no done event, no items.
    auto rejected = start_call(ssh, ctx, args({a}, "true", "k6").dump(), "k6");
    ASSERT_TRUE(answer_when_asked("k6", AgentAnswerCode::Reject));
    auto out = finish(rejected);
    EXPECT_EQ(out.error, "tool denied: user rejected this operation");
    EXPECT_FALSE(out.items);
    EXPECT_TRUE(room(69, "k6").empty());
    for (const char* id : {"k1", "k2", "k3", "k4", "k5"}) EXPECT_TRUE(room(62, id).empty()) << id;
    EXPECT_EQ(sshd.connections(), 0u) << "no device was contacted";
    EXPECT_EQ(factory->counts().channels, 0u);
}

TEST_F(DeviceBatchTools, a_telnet_batch_runs_the_lines_on_one_login_per_device_and_request) {
    if (!TelnetdServer::available()) GTEST_SKIP() << "telnetd or socat is not installed";
    TelnetdServer telnetd;
    ASSERT_TRUE(telnetd.ready());
    const auto key = telnet::TelnetSessionGate::key("127.0.0.1", telnetd.port());
    auto r1 = telnet_device(telnetd.port(), "core-1");
    auto r2 = telnet_device(telnetd.port(), "core-2");
    auto no_telnet = bare("no telnet");
    auto ctx = open("r1");
    auto call = start_call(telnet, ctx, args({r1, r2, "000000", no_telnet, "nope"}, "echo one\n \n\necho two", "t1").dump(), "t1");
    ASSERT_TRUE(answer_when_asked("t1"));
    auto out = finish(call);
    EXPECT_EQ(out.error, "");
    auto rows = json::parse(delivered(69, "t1").at(0)["result"].get<std::string>());
    ASSERT_EQ(rows.size(), 5u);
    for (int i : {0, 1}) {
        EXPECT_EQ(rows[i]["ok"], true);
        EXPECT_EQ(rows[i]["output"], "one\ntwo") << "two commands, their outputs joined, no echo or prompt";
        EXPECT_EQ(rows[i]["exit_code"], nullptr);
        EXPECT_EQ(rows[i]["host"], "127.0.0.1");
    }
    EXPECT_EQ(rows[0]["name"], "core-1");
    EXPECT_EQ(rows[2]["error"], "cannot run remote Telnet against the local device") << rows[2];
    EXPECT_EQ(rows[3]["name"], "no telnet");
    EXPECT_EQ(rows[3]["error"], "config_telnet not found for device: " + no_telnet);
    EXPECT_EQ(rows[4]["error"], "device not found: nope");
    EXPECT_EQ(rows[4]["name"], "");
    EXPECT_EQ(telnet::TelnetSessionGate::global().active(key), 2u) << "the logins stay for the request";
    ASSERT_TRUE(out.items);
    EXPECT_EQ(out.items->at(1).title, "===== " + r2 + " =====");

    // Output the model must judge itself, and none at all.
    auto judged = start_call(telnet, ctx, args({r1}, "printf '%% Invalid input detected\\n'\ntrue", "t2").dump(), "t2");
    ASSERT_TRUE(answer_when_asked("t2"));
    EXPECT_EQ(finish(judged).error, "");
    auto row = json::parse(delivered(69, "t2").at(0)["result"].get<std::string>())[0];
    EXPECT_EQ(row["ok"], true);
    EXPECT_NE(row["output"].get<std::string>().find("% Invalid input detected"), std::string::npos) << row;
    auto silent = start_call(telnet, ctx, args({r1}, "true", "t3").dump(), "t3");
    ASSERT_TRUE(answer_when_asked("t3"));
    EXPECT_EQ(finish(silent).error, "");
    EXPECT_EQ(json::parse(delivered(69, "t3").at(0)["result"].get<std::string>())[0]["output"],
              "command completed, the device produced no output");

    // Two calls of the request on one device at once: they take turns on its one login.
    auto first = start_call(telnet, ctx, args({r1}, "sleep 1; echo first", "t4").dump(), "t4");
    auto second = start_call(telnet, ctx, args({r1}, "echo second", "t5").dump(), "t5");
    ASSERT_TRUE(answer_when_asked("t4"));
    ASSERT_TRUE(answer_when_asked("t5"));
    EXPECT_EQ(finish(first).error, "");
    EXPECT_EQ(finish(second).error, "");
    EXPECT_EQ(json::parse(delivered(69, "t4").at(0)["result"].get<std::string>())[0]["output"], "first");
    EXPECT_EQ(json::parse(delivered(69, "t5").at(0)["result"].get<std::string>())[0]["output"], "second");
    EXPECT_EQ(telnet::TelnetSessionGate::global().active(key), 2u);

    telnet->on_stop("r1");
    EXPECT_TRUE(eventually([&] { return telnet::TelnetSessionGate::global().active(key) == 0; }, 10s));
}

// A router whose pager stops each page at "--More--" until a key comes and
// then rubs the prompt out with backspaces, as IOS does; "R1# " between
// commands, and every command line echoed.
ScriptedPeer paging_router(std::vector<std::string> pages) {
    return ScriptedPeer([pages = std::move(pages)](PeerConn& c) {
        c.send("login: ");
        if (!c.wait_for("tester\r")) return;
        c.send("\r\nPassword: ");
        if (!c.wait_for("s3cret\r")) return;
        c.send("\r\nR1# ");
        std::size_t at = c.received.find("s3cret\r") + 7;
        for (;;) {
            if (!c.read_until([&](const std::string& r) { return r.find('\r', at) != std::string::npos; }, 60s)) return;
            const auto cr = c.received.find('\r', at);
            auto line = c.received.substr(at, cr - at);
            at = cr + 1;
            line.erase(0, line.find_first_not_of(std::string("\n\0", 2)));
            if (line.empty()) {
                c.send("\r\nR1# ");
                continue;
            }
            c.send(line + "\r\n");
            for (std::size_t i = 0; i + 1 < pages.size(); ++i) {
                c.send(pages[i] + " --More-- ");
                if (!c.read_until([&](const std::string& r) { return r.find(' ', at) != std::string::npos; })) return;
                at = c.received.find(' ', at) + 1;
                c.send(std::string(10, '\b') + std::string(10, ' ') + std::string(10, '\b'));
            }
            c.send(pages.back() + "R1# ");
        }
    });
}

TEST_F(DeviceBatchTools, paged_output_comes_back_whole) {
    struct Case {
        const char* name;
        std::vector<std::string> pages;
        std::string output;
    } cases[] = {
        {"two pages", {"interface Gi0/1\r\n shutdown\r\n", "interface Gi0/2\r\n no shutdown\r\nend\r\n"},
         "interface Gi0/1\n shutdown\ninterface Gi0/2\n no shutdown\nend"},
        {"three pages", {"a 1\r\na 2\r\n", "b 1\r\nb 2\r\n", "c 1\r\n"}, "a 1\na 2\nb 1\nb 2\nc 1"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto req = "r" + std::to_string(n + 1);
        auto ctx = open(req);
        auto router = paging_router(c.pages);
        auto id = telnet_device(router.port(), c.name);
        const auto call_id = "p" + std::to_string(++n);
        auto call = start_call(telnet, ctx, args({id}, "show running-config", call_id).dump(), call_id);
        ASSERT_TRUE(answer_when_asked(call_id));
        EXPECT_EQ(finish(call).error, "");
        auto row = json::parse(delivered(69, call_id).at(0)["result"].get<std::string>())[0];
        EXPECT_EQ(row["ok"], true) << row;
        EXPECT_EQ(row["output"], c.output) << "the pages joined, no pager, echo or prompt";
        EXPECT_EQ(router.accepted(), 1);
        telnet->on_stop(req);
    }
}

TEST_F(DeviceBatchTools, a_prompt_nobody_answers_times_out_that_device_alone) {
    if (!TelnetdServer::available()) GTEST_SKIP() << "telnetd or socat is not installed";
    TelnetdServer telnetd;
    ASSERT_TRUE(telnetd.ready());
    auto quick = std::make_shared<ToolTelnetShellBatch>(telnet_parts(3s));
    auto asks = telnet_device(telnetd.port(), "asks");
    auto fine = telnet_device(telnetd.port(), "fine");
    auto ctx = open("r1");
    auto call = start_call(quick, ctx, args({asks}, "read -p 'Delete? [Y/N] ' yn", "y1").dump(), "y1");
    ASSERT_TRUE(answer_when_asked("y1"));
    auto other = start_call(quick, ctx, args({fine}, "echo fine", "y2").dump(), "y2");
    ASSERT_TRUE(answer_when_asked("y2"));
    EXPECT_EQ(finish(call).error, "");
    EXPECT_EQ(finish(other).error, "");
    auto row = json::parse(delivered(69, "y1").at(0)["result"].get<std::string>())[0];
    EXPECT_EQ(row["ok"], false);
    EXPECT_NE(row["error"].get<std::string>().find("exceeded total execution timeout, prompt"), std::string::npos) << row;
    EXPECT_EQ(json::parse(delivered(69, "y2").at(0)["result"].get<std::string>())[0]["output"], "fine");
    quick->on_stop("r1");
}

TEST_F(DeviceBatchTools, ssh_rows_tell_time_outs_signals_and_a_cancel_mid_batch_apart) {
    Sshd sshd;
    REQUIRE_PEER_SSHD(sshd);
    std::vector<std::string> ids;
    for (int i = 0; i < 12; ++i) ids.push_back(ssh_device(sshd, "n" + std::to_string(i)));
    auto ctx = open("r1");

    // A time-out and a command killed by a signal, which leaves no exit status.
    auto quick = std::make_shared<ToolSshShellBatch>(ssh_parts(2s));
    auto slow = start_call(quick, ctx, args({ids[0]}, "sleep 20", "s1").dump(), "s1");
    ASSERT_TRUE(answer_when_asked("s1"));
    EXPECT_EQ(finish(slow).error, "");
    EXPECT_EQ(json::parse(delivered(69, "s1").at(0)["result"].get<std::string>())[0],
              (json{{"ok", false}, {"name", "n0"}, {"host", "127.0.0.1"}, {"output", ""}, {"device_id", ids[0]},
                    {"error", "ssh shell exec timed out after 2s"}, {"exit_code", nullptr}}));
    auto killed = start_call(ssh, ctx, args({ids[1]}, "echo bye; kill -9 $$", "s2").dump(), "s2");
    ASSERT_TRUE(answer_when_asked("s2"));
    EXPECT_EQ(finish(killed).error, "");
    auto row = json::parse(delivered(69, "s2").at(0)["result"].get<std::string>())[0];
    EXPECT_EQ(row["ok"], true);
    EXPECT_EQ(row["output"], "bye\n");
    EXPECT_EQ(row["exit_code"], nullptr) << "no exit status is not exit code 0";

    // Twelve devices, eight at a time: the first two to start finish at once,
    // the next eight hang until the call is cancelled, the last two never start.
    const auto slots = dir / "slots";
    std::filesystem::create_directories(slots);
    const std::string command = "i=0; until mkdir '" + slots.string() +
                                "'/$i 2>/dev/null; do i=$((i+1)); done; if [ $i -lt 2 ]; then echo quick; else sleep 60; fi";
    // Not filed by the stream beforehand: the token the call makes is the one the stream's cancel reaches.
    auto batch = start_call(ssh, ctx, args(ids, command, "s3").dump());
    ASSERT_TRUE(answer_when_asked("s3"));
    auto started = [&] {
        std::size_t n = 0;
        for (auto& e : std::filesystem::directory_iterator(slots)) n += e.is_directory();
        return n;
    };
    ASSERT_TRUE(eventually([&] { return started() == 10; }, 60s)) << started();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(started(), 10u) << "never more than eight at once";
    sessions->cancel_tool("r1", ctx->run_id, "s3");
    EXPECT_EQ(finish(batch).error, "");
    auto rows = json::parse(delivered(69, "s3").at(0)["result"].get<std::string>());
    ASSERT_EQ(rows.size(), 12u);
    std::size_t quick_rows = 0, in_flight = 0;
    for (std::size_t i = 0; i < 12; ++i) {
        EXPECT_EQ(rows[i]["device_id"], ids[i]);
        if (rows[i]["ok"] == true) {
            EXPECT_EQ(rows[i]["output"], "quick\n");
            ++quick_rows;
            continue;
        }
        EXPECT_EQ(rows[i]["error"], "cancelled");
        EXPECT_EQ(rows[i]["exit_code"], nullptr);
        if (i >= 10) {
            EXPECT_EQ(rows[i]["name"], "") << "never started";
        } else {
            EXPECT_EQ(rows[i]["name"], "n" + std::to_string(i));
            ++in_flight;
        }
    }
    EXPECT_EQ(quick_rows, 2u);
    EXPECT_EQ(in_flight, 8u);
    ssh->on_stop("r1");
}

}  // namespace
}  // namespace velmora::test
