// The program starts the enabled MCP servers of app.db in the background
// ("mcp-sync") without holding up its routes, and ends their children at exit.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <future>

#include "app/process/http_client.hpp"
#include "app/process/process_fixture.hpp"
#include "support/mcp_peer.hpp"

namespace velmora::test {
namespace mcp_process_test {

using nlohmann::json;
using boost::beast::http::verb;

// Runs the real program as a child process and drives its MCP server routes over HTTP. The tests
// save rows through the insert and update routes, read the resulting state back with list() and
// entry(), and compare it with traces the servers leave themselves: peer logs, pids and trap files
// under the test's root folder. The program must be launched and ready before the first request.
// State that changes on its own is polled with eventually(), while state that a save or reconnect
// has to settle before it answers is mostly read once, straight after the answer.
class McpProcess : public ProcessTest {
protected:
    // A file that does not exist yet gives an empty vector, since getline fails on the unopened
    // stream. Callers can therefore poll it before a server has written its first line.
    static std::vector<std::string> lines_in(const fs::path& file) {
        std::vector<std::string> out;
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    json list() {
        auto a = http_call(verb::get, "/ai_mcp_server/list_runtime");
        auto e = json::parse(a.body, nullptr, false);
        EXPECT_EQ(e["code"], 200) << a.body;
        return e["data"];
    }
    // The log is read anew at each poll, because a line may land in it a moment after the state it
    // reports shows in the list.
    bool wait_for_log(const std::string& text) {
        return eventually([&] { return log().find(text) != std::string::npos; }, std::chrono::seconds(10));
    }
    // An unknown id gives a JSON null. Looking up a key in that null gives null again, so a
    // comparison such as `["connected"] == true` is merely false and polling goes on, but
    // get<bool>() on it throws.
    static json entry(const json& all, const std::string& id) {
        for (auto& e : all)
            if (e["server"]["id"] == id) return e;
        return nullptr;
    }
    // The row travels with `args` and `env` as JSON text inside strings, hence the dump() calls: a
    // list of one script path is sent as the string ["path"], not as an array. Transport 0 is the
    // kind started from a command. MCP_PEER_LOG tells the peer where to record what it receives,
    // so a separate path per row keeps the servers apart.
    static json row(const std::string& id, int sort, json args, const std::string& log) {
        return {{"id", id},
                {"sort", sort},
                {"name", id},
                {"enabled", true},
                {"transport", 0},
                {"command", node_binary()},
                {"args", args.dump()},
                {"env", json{{"MCP_PEER_LOG", log}}.dump()}};
    }
};

TEST_F(McpProcess, StartUpConnectsTheEnabledServersWithoutHoldingUpTheRoutes) {
    auto fast_log = (root / "fast.log").string(), slow_log = (root / "slow.log").string();
    {
        // The first run only fills the database. It has to be over before the second launch, which
        // then finds the rows already there as it starts.
        auto& first = launch();
        ASSERT_TRUE(ready(first));
        // Apart from its flag this row could be started like the others, so its empty log at the
        // end shows that `enabled` alone held it back.
        auto off = row("off", 3, {mcp_peer_script()}, (root / "off.log").string());
        off["enabled"] = false;
        auto gone = row("gone", 4, json::array(), (root / "gone.log").string());
        gone["command"] = "velmora-no-such-program";
        // Sent in the order slow, fast, off, gone but with sort values 2, 1, 3, 4, so the order
        // checked below can only come from `sort`.
        json rows{row("slow", 2, {mcp_peer_script(), "--mode=slow-init"}, slow_log),
                  row("fast", 1, {mcp_peer_script()}, fast_log), off, gone};
        auto saved = http_call(verb::post, "/ai_mcp_server/insert_batch", rows.dump());
        ASSERT_EQ(json::parse(saved.body)["code"], 200) << saved.body;
        // Saved rows are not started until the next sync.
        EXPECT_FALSE(entry(list(), "fast")["connected"].get<bool>());
        first.signal(SIGTERM);
        ASSERT_TRUE(first.wait(std::chrono::seconds(10)));
    }

    auto& second = launch();
    ASSERT_TRUE(ready(second));
    // While the slow server is still in its handshake, the routes answer.
    ASSERT_TRUE(eventually([&] { return !received(slow_log, "initialize").empty(); }, std::chrono::seconds(20)));
    // True only while the peer delays its handshake, so nothing slow may come between the wait
    // above and this check.
    EXPECT_FALSE(entry(list(), "slow")["connected"].get<bool>());

    // Declared outside the lambda so that the last polled list survives it: the checks below all
    // look at that one snapshot, and a timeout prints it.
    json all;
    EXPECT_TRUE(eventually([&] {
        all = list();
        // The row that cannot start never connects, so its attempt counts as over once it has an
        // error. The disabled row has no event to wait for and is checked afterwards.
        return entry(all, "slow")["connected"] == true && entry(all, "fast")["connected"] == true &&
               !entry(all, "gone")["last_error"].is_null();
    }, std::chrono::seconds(30))) << all;
    std::vector<std::string> ids;
    for (auto& e : all) ids.push_back(e["server"]["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"fast", "slow", "off", "gone"}));
    auto state = [&](const std::string& id) {
        auto e = entry(all, id);
        return json{e["connected"], e["tool_count"], e["last_error"]};
    };
    EXPECT_EQ(state("fast"), json::parse(R"([true,4,null])"));
    EXPECT_EQ(state("slow"), json::parse(R"([true,4,null])"));
    EXPECT_EQ(state("off"), json::parse(R"([false,0,null])"));
    EXPECT_EQ(state("gone"), json::parse(R"([false,0,"failed to spawn stdio process: velmora-no-such-program: No such file or directory"])"));
    EXPECT_NE(log().find("[mcp] MCP server [gone] connect failed: failed to spawn stdio process: velmora-no-such-program: No such file or directory"),
              std::string::npos);
    EXPECT_TRUE(peer_log(root / "off.log").empty());

    // Exit ends the servers' children.
    int fast_pid = peer_pid(fast_log), slow_pid = peer_pid(slow_log);
    // Without this, a peer that had already died by itself would pass for one ended by the
    // program's exit.
    EXPECT_TRUE(pid_alive(fast_pid));
    second.signal(SIGTERM);
    EXPECT_TRUE(second.wait(std::chrono::seconds(10)));
    EXPECT_TRUE(eventually([&] { return !pid_alive(fast_pid) && !pid_alive(slow_pid); }, std::chrono::seconds(10)));
}

TEST_F(McpProcess, ASaveWaitsForItsOwnServerAndRestartsOnlyTheRowsThatChanged) {
    auto& proc = launch();
    ASSERT_TRUE(ready(proc));
    auto hang_log = (root / "hang.log").string(), kit_log = (root / "kit.log").string();
    // Stored without a start: the next save's sync finds it new.
    auto hang = row("hang", 2, {mcp_peer_script(), "--mode=tools-hang"}, hang_log);
    ASSERT_EQ(json::parse(http_call(verb::post, "/ai_mcp_server/insert_batch", json::array({hang}).dump()).body)["code"],
              200);
    auto kit = row("kit", 1, {mcp_peer_script(), "--mode=kit"}, kit_log);
    auto saved = json::parse(http_call(verb::post, "/ai_mcp_server/insert", kit.dump()).body);
    ASSERT_EQ(saved["code"], 200) << saved;
    // Answered with its own server up while the other still waits for its tool list.
    EXPECT_TRUE(entry(list(), "kit")["connected"].get<bool>());
    EXPECT_FALSE(entry(list(), "hang")["connected"].get<bool>());
    // Shows that the save's sync did start this server and that it got past its handshake, which
    // gives the later count of one "initialize" its meaning.
    ASSERT_TRUE(eventually([&] { return !received(hang_log, "tools/list").empty(); }, 20s));

    // A change of one row restarts that server only.
    auto changed = saved["data"];
    // The edit is made on the row as the program returned it, so the name is the only difference,
    // and that alone is enough to restart the server.
    changed["name"] = "kit two";
    // Read before the update, because the restarted peer writes to the same log.
    const int kit_pid = peer_pid(kit_log);
    auto updated = json::parse(http_call(verb::post, "/ai_mcp_server/update", changed.dump()).body);
    ASSERT_EQ(updated["code"], 200) << updated;
    // One handshake from the insert and one from the restart. It is read without polling because
    // the update answers only once its own server is up again; the old process may take longer to
    // go, so its pid is polled.
    EXPECT_EQ(received(kit_log, "initialize").size(), 2u);
    EXPECT_TRUE(eventually([&] { return !pid_alive(kit_pid); }, 10s));
    EXPECT_EQ(received(hang_log, "initialize").size(), 1u) << "an unchanged row keeps its server";
    // Saving the row unchanged restarts nothing.
    ASSERT_EQ(json::parse(http_call(verb::post, "/ai_mcp_server/update", updated["data"].dump()).body)["code"], 200);
    EXPECT_EQ(received(kit_log, "initialize").size(), 2u);
}

TEST_F(McpProcess, AServerWhoseProcessDiesShowsDisconnectedWithTheReason) {
    auto& proc = launch();
    ASSERT_TRUE(ready(proc));
    auto kit_log = (root / "kit.log").string();
    auto saved = json::parse(
        http_call(verb::post, "/ai_mcp_server/insert", row("kit", 1, {mcp_peer_script(), "--mode=kit"}, kit_log).dump())
            .body);
    ASSERT_EQ(saved["code"], 200) << saved;
    const std::string id = saved["data"]["id"];
    ASSERT_TRUE(entry(list(), id)["connected"].get<bool>());
    const int pid = peer_pid(kit_log);
    // SIGKILL cannot be caught, so the peer gets no chance to end the session, and the program has
    // to notice the loss from the closed connection without any request prompting it.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    json seen;
    EXPECT_TRUE(eventually([&] {
        seen = entry(list(), id);
        return !seen["connected"].get<bool>();
    }, 10s)) << seen;
    EXPECT_EQ(seen["last_error"], "MCP server closed the connection");
    EXPECT_EQ(seen["tool_count"], 0);
    EXPECT_TRUE(wait_for_log("[mcp] MCP server [" + id + "] disconnected: MCP server closed the connection"));
    // The reconnect route brings it back.
    auto back = json::parse(http_call(verb::post, "/ai_mcp_server/" + id + "/reconnect").body);
    EXPECT_EQ(back["code"], 200) << back;
    EXPECT_TRUE(entry(list(), id)["connected"].get<bool>());
}

// A name in use is refused with the id of its row, before anything is
// written or started; two saves of one new name at once store one row.
TEST_F(McpProcess, ANameInUseIsRefusedWithItsRowsIdAndNothingIsStarted) {
    auto& proc = launch();
    ASSERT_TRUE(ready(proc));
    auto insert = [&](json body) { return json::parse(http_call(verb::post, "/ai_mcp_server/insert", body.dump()).body); };
    // The id is left empty and the stored one is read from the answer. Each log name belongs to a
    // particular attempt, so whether the file exists tells whether that attempt started a process.
    auto kit = [&](const std::string& name, const std::string& log) {
        auto r = row("", 1, {mcp_peer_script(), "--mode=kit"}, (root / log).string());
        r["name"] = name;
        return r;
    };
    auto first = insert(kit("kit", "first.log"));
    ASSERT_EQ(first["code"], 200) << first;
    const std::string id = first["data"]["id"];
    EXPECT_EQ(insert(kit("kit", "second.log")), (json{{"code", 40093}, {"message", id}, {"data", id}}));
    EXPECT_EQ(insert(kit("  kit ", "second.log"))["data"], id) << "the name is compared trimmed";
    auto other = insert(kit("other", "other.log"));
    ASSERT_EQ(other["code"], 200) << other;
    auto renamed = other["data"];
    renamed["name"] = "kit";
    EXPECT_EQ(json::parse(http_call(verb::post, "/ai_mcp_server/update", renamed.dump()).body),
              (json{{"code", 40093}, {"message", id}, {"data", id}}));
    EXPECT_EQ(entry(list(), other["data"]["id"])["server"]["name"], "other");
    // Both refused inserts named this log, so its absence covers the exact and the untrimmed name.
    EXPECT_FALSE(fs::exists(root / "second.log")) << "a refused server is never started";

    // launch::async forces real threads. With the default policy the calls could be deferred to
    // get() and run one after the other, and the two saves would never meet.
    auto a = std::async(std::launch::async, [&] { return insert(kit("twin", "twin-a.log")); });
    auto b = std::async(std::launch::async, [&] { return insert(kit("twin", "twin-b.log")); });
    std::vector<json> twins{a.get(), b.get()};
    // Either save may win; sorting by code puts the 200 before the 40093, so the refusal can be
    // checked against the winner's id.
    std::sort(twins.begin(), twins.end(), [](const json& x, const json& y) { return x["code"] < y["code"]; });
    ASSERT_EQ(twins[0]["code"], 200) << twins[0];
    EXPECT_EQ(twins[1], (json{{"code", 40093}, {"message", twins[0]["data"]["id"]}, {"data", twins[0]["data"]["id"]}}));
    // The three are kit, other and a single twin.
    EXPECT_EQ(list().size(), 3u);
}

// A stdio server that exits at start shows the last lines of its standard
// error as its reason, in the runtime list and in the log.
TEST_F(McpProcess, AServerThatExitsAtStartShowsTheLastLinesOfItsErrors) {
    auto& proc = launch();
    ASSERT_TRUE(ready(proc));
    const std::string missing = (root / "no-such-server.js").string();
    // Each text in `shown` must occur in the error, and none in `not_shown` may.
    struct Case {
        std::string name;
        std::string command;
        json args;
        std::vector<std::string> shown;
        std::vector<std::string> not_shown;
    };
    // The shell case writes 40 lines and expects 25 to 40 without 24, so the reason keeps the last
    // 16 lines, joined by " | ".
    const std::vector<Case> cases = {
        {"missing script", node_binary(), json::array({missing}), {"Cannot find module '" + missing + "'"}, {}},
        {"chatty exit", "/bin/sh", json::array({"-c", "for i in $(seq 1 40); do echo \"line $i\" >&2; done; exit 3"}),
         {"line 25 | line 26", "line 40"}, {"line 24 "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json body{{"id", ""}, {"sort", 1}, {"name", c.name}, {"enabled", true}, {"transport", 0},
                  {"command", c.command}, {"args", c.args.dump()}};
        auto saved = json::parse(http_call(verb::post, "/ai_mcp_server/insert", body.dump()).body);
        // The save succeeds although the server cannot run: the row is stored, and the failure
        // shows only in its runtime state.
        ASSERT_EQ(saved["code"], 200) << saved;
        const std::string id = saved["data"]["id"];
        const json state = entry(list(), id);
        EXPECT_FALSE(state["connected"].get<bool>());
        ASSERT_TRUE(state["last_error"].is_string()) << state;
        const std::string error = state["last_error"];
        // With a start position of 0, rfind tries only the beginning of the string, which makes
        // this a prefix test.
        EXPECT_EQ(error.rfind("stdio MCP connect failed: MCP server closed the connection; its standard error ended with: ", 0), 0u)
            << error;
        for (const auto& s : c.shown) EXPECT_NE(error.find(s), std::string::npos) << error;
        for (const auto& s : c.not_shown) EXPECT_EQ((error + " ").find(s), std::string::npos) << error;
        EXPECT_TRUE(wait_for_log("[mcp] MCP server [" + id + "] connect failed: " + error)) << log();
    }
}

// A stdio server that left the process group it was started in (setsid),
// or that set a daemon apart in a session of its own, gets the SIGTERM that
// stopping it sends: each writes a line in its trap.
TEST_F(McpProcess, AServerOrItsDaemonInASessionOfItsOwnGetsTheStopsSigterm) {
    const fs::path script = root / "trap_server.py";
    // In daemon mode the server's trap notes its own line first, then waits up to 50 × 0.1 s,
    // about 5 s, for the daemon's line before it exits. The daemon's trap leaves at once.
    std::ofstream(script) << R"(import json, os, signal, sys, time
out, mode = sys.argv[1], sys.argv[2]
def note(text):
    with open(out, 'a') as f: f.write(text + '\n')
def trap(who):
    def on_term(*_):
        note(who + ' TERM')
        # Its sandbox ends with it: the daemon's trap runs first.
        for _ in range(50):
            if who != 'server' or mode != 'daemon' or 'daemon TERM' in open(out).read(): break
            time.sleep(0.1)
        os._exit(0)
    signal.signal(signal.SIGTERM, on_term)
if mode == 'setsid':
    os.setsid()
elif os.fork() == 0:
    os.setsid()
    trap('daemon')
    note('daemon up')
    while True: time.sleep(0.1)
trap('server')
for line in sys.stdin:
    msg = json.loads(line)
    if 'id' not in msg: continue
    result = {}
    if msg['method'] == 'initialize':
        result = {'protocolVersion': msg['params']['protocolVersion'], 'capabilities': {'tools': {}},
                  'serverInfo': {'name': 'trap', 'version': '1'}}
    elif msg['method'] == 'tools/list':
        result = {'tools': []}
    try:
        print(json.dumps({'jsonrpc': '2.0', 'id': msg['id'], 'result': result}), flush=True)
    except OSError:
        break
# Its input and output close as it is stopped: it waits for the signal all the same
# (in short sleeps: a signal just before a pause() would never wake it).
while True: time.sleep(0.1)
)";
    auto& proc = launch();
    ASSERT_TRUE(ready(proc));
    struct Case {
        std::string mode;
        std::vector<std::string> lines;  // what the traps wrote
    };
    const std::vector<Case> cases = {
        {"setsid", {"server TERM"}},
        {"daemon", {"daemon up", "server TERM", "daemon TERM"}},
    };
    int sort = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        const fs::path out = root / ("trap_" + c.mode);
        // This local `row` hides the fixture's row() for the rest of the loop body.
        json row = {{"id", ""}, {"sort", sort++}, {"name", "trap " + c.mode}, {"enabled", true}, {"transport", 0},
                    {"command", "/usr/bin/python3"}, {"args", json::array({script.string(), out.string(), c.mode}).dump()},
                    {"env", "{}"}};
        auto saved = json::parse(http_call(verb::post, "/ai_mcp_server/insert", row.dump()).body, nullptr, false);
        ASSERT_EQ(saved["code"], 200) << saved;
        ASSERT_TRUE(entry(list(), saved["data"]["id"])["connected"].get<bool>()) << log();
        // The daemon writes "daemon up" only after installing its trap. Stopping the server
        // earlier could kill the daemon before it is able to record the signal.
        if (c.mode == "daemon") ASSERT_TRUE(eventually([&] { return lines_in(out).size() == 1; }, 10s));
        // Disabling the row stops its server while the program itself keeps running, so this
        // covers a stop apart from the program's exit.
        saved["data"]["enabled"] = false;
        ASSERT_EQ(json::parse(http_call(verb::post, "/ai_mcp_server/update", saved["data"].dump()).body)["code"], 200);
        std::vector<std::string> got;
        EXPECT_TRUE(eventually([&] {
            got = lines_in(out);
            // At least, not exactly: a surplus line also ends the wait and then fails the
            // comparison below.
            return got.size() >= c.lines.size();
        }, 10s)) << log();
        // Server and daemon append from separate processes in no fixed order, so both lists are
        // sorted before they are compared.
        std::sort(got.begin(), got.end());
        auto want = c.lines;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
    }
}

// An HTTP server row whose address reaches the program's own listener, in
// any spelling of it, is refused before anything connects: its state and the
// reconnect route say so, where the program would have answered itself as
// its owner (a route's "405" in the error).
TEST_F(McpProcess, AnHttpServerAtTheProgramsOwnListenerIsRefusedInEverySpelling) {
    auto& proc = launch();
    ASSERT_TRUE(ready(proc));
    const std::string refusal = "refused: the url leads to this application's own listener";
    const std::vector<std::string> hosts = {"127.0.0.1", "127.1", "[::ffff:127.0.0.1]", "0x7f000001", "0", "localhost"};
    int sort = 1;
    for (const auto& host : hosts) {
        SCOPED_TRACE(host);
        // Braced lists are evaluated left to right, so the name sees `sort` already raised: the
        // first row has sort 1 and the name "self 2". The names must differ, since a name in use
        // is refused.
        const json row = {{"id", ""}, {"sort", sort++}, {"name", "self " + std::to_string(sort)}, {"enabled", true},
                          {"transport", 1}, {"url", "http://" + host + ":18790/ai_provide/select_all"}};
        const auto saved = json::parse(http_call(verb::post, "/ai_mcp_server/insert", row.dump()).body, nullptr, false);
        ASSERT_EQ(saved["code"], 200) << saved;
        const std::string id = saved["data"]["id"];
        json state;
        EXPECT_TRUE(eventually([&] {
            state = entry(list(), id);
            return state["last_error"].is_string();
        }, 20s)) << state;
        EXPECT_FALSE(state["connected"].get<bool>());
        EXPECT_NE(state["last_error"].get<std::string>().find(refusal), std::string::npos) << state;
        // A reconnect has to run into the same refusal, so the check is not limited to the start
        // that follows a save.
        const auto again = json::parse(http_call(verb::post, "/ai_mcp_server/" + id + "/reconnect").body, nullptr, false);
        EXPECT_NE(again["code"], 200) << again;
        EXPECT_NE(again.value("message", "").find(refusal), std::string::npos) << again;
    }
}

}  // namespace
}  // namespace velmora::test
