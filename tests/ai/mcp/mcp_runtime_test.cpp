// The runtime of one MCP server against real servers: the SDK's
// server-everything (beside the SDK's own client as the reference) and our
// scripted peer, over stdio and streamable HTTP: the handshake, paged
// listings, prompts only when offered, the 30-second bound, the ends of
// sessions and children, and the fixed messages of a row's bad settings.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "ai/mcp/mcp_server_runtime.hpp"
#include "base/runtime.hpp"
#include "core/temp_dir.hpp"
#include "support/async.hpp"
#include "support/mcp_peer.hpp"
#include "support/node_oracle.hpp"

namespace velmora::test {
namespace mcp_runtime_test {

using nlohmann::json;
using Model = entity::ai_mcp_server::Model;
using namespace std::chrono_literals;

// Turns a connect into a text, so that success and failure fit one table. The runtime of a
// successful connect is dropped at once, which ends its session.
std::string connect_error(const Model& row) {
    try {
        run_async(McpServerRuntime::connect(row));
    } catch (const std::exception& e) {
        return e.what();
    }
    return "connected";
}

// Works for tools and prompts alike, as both have a name. Order and duplicates are kept, because
// the tests compare the lists exactly.
std::vector<std::string> names(const auto& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.name);
    return out;
}

class McpRuntime : public testing::Test {
protected:
    TempDir tmp;
    // Built from tmp, so it has to be declared after it. Each test gets its own fixture, and so a
    // log that starts empty.
    std::filesystem::path log = tmp.path() / "peer.log";
};

TEST_F(McpRuntime, EverythingServerListsWhatTheSdkClientListsOverBothTransports) {
    HttpEverything http;
    ASSERT_TRUE(http.ready());
    auto stdio = mcp_row("ev1", 3);
    stdio.name = "everything";
    stdio.command = "node";
    // A row holds its arguments as the text of a JSON array, hence the dump.
    stdio.args = json::array({everything_script(), "stdio"}).dump();
    auto remote = http_row("ev2", http.url());
    remote.name = "everything-http";

    // The reference is what the SDK's own client lists from the same server. It is taken over both
    // transports and must be equal, so that one value can serve both rows below.
    auto oracle = node_oracle("mcp_list_oracle.mjs", {{"command", "node"}, {"args", {everything_script(), "stdio"}}});
    ASSERT_TRUE(oracle.is_object()) << oracle;
    EXPECT_EQ(node_oracle("mcp_list_oracle.mjs", {{"url", http.url()}}), oracle);
    // Two empty lists would be equal as well, so the reference has to hold something before the
    // comparison means anything.
    ASSERT_FALSE(oracle["tools"].empty());
    ASSERT_FALSE(oracle["prompts"].empty());

    for (const auto& row : {stdio, remote}) {
        auto rt = run_async(McpServerRuntime::connect(row));
        EXPECT_TRUE(rt.connected) << row.id;
        EXPECT_FALSE(rt.last_error);
        EXPECT_EQ(rt.sort, row.sort);
        EXPECT_EQ(json(names(rt.tool_snapshots)), oracle["tools"]) << row.id;
        EXPECT_EQ(json(names(rt.prompt_snapshots)), oracle["prompts"]) << row.id;
        // The loop below indexes both lists, so their sizes must agree first. Entry i of one
        // belongs to entry i of the other.
        ASSERT_EQ(rt.peer_tools.size(), rt.tool_snapshots.size());
        for (std::size_t i = 0; i < rt.peer_tools.size(); ++i) {
            EXPECT_EQ(rt.peer_tools[i]->tool["name"], rt.tool_snapshots[i].name);
            EXPECT_EQ(rt.tool_snapshots[i].server_id, row.id);
            EXPECT_EQ(rt.tool_snapshots[i].server_name, row.name);
            EXPECT_TRUE(rt.tool_snapshots[i].schema.is_object());
        }
        for (const auto& p : rt.prompt_snapshots) EXPECT_EQ(p.server_name, row.name);
        // The echo tool answers through a handle of the session.
        auto echoed = run_async(rt.peer_tools.front()->peer.call_tool("echo", {{"message", "hi"}}));
        // The search runs over the whole reply, so it doesn't depend on where the server puts the
        // text.
        EXPECT_NE(echoed.dump().find("hi"), std::string::npos) << echoed;
    }
}

TEST_F(McpRuntime, ScriptedPeerSeesOurIdentityAndGivesItsPagesInOrder) {
    HttpMcpPeer http(tmp.path() / "http.log");
    ASSERT_TRUE(http.ready());
    auto remote = http_row("p2", http.url());
    remote.headers = R"({"X-Token":"t"})";
    // Each peer writes its own log, so what one transport received is not counted for the other.
    struct Case {
        Model row;
        std::filesystem::path log;
    } cases[] = {{stdio_peer_row("p1", log), log}, {remote, tmp.path() / "http.log"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row.id);
        auto rt = run_async(McpServerRuntime::connect(c.row));
        ASSERT_TRUE(rt.connected);
        auto init = received(c.log, "initialize");
        // One initialize only, and an ASSERT because the next line reads the first entry.
        ASSERT_EQ(init.size(), 1u);
        EXPECT_EQ(init[0]["params"], json::parse(R"({"protocolVersion":"2025-11-25","capabilities":{},
                                                     "clientInfo":{"name":"velmora","version":"0.1.0"}})"));
        EXPECT_EQ(received(c.log, "notifications/initialized").size(), 1u);

        // Three pages, the last without a next cursor; both tools named twin kept.
        std::vector<json> cursors;
        // The first request has no cursor and is noted as null; each later one must send back the
        // cursor that the page before it gave.
        for (auto& m : received(c.log, "tools/list")) cursors.push_back(m["params"].value("cursor", json()));
        EXPECT_EQ(json(cursors), json::parse(R"([null,"p2","p3"])"));
        // Four tools from three pages, joined in the order they came.
        EXPECT_EQ(names(rt.tool_snapshots), (std::vector<std::string>{"alpha", "twin", "bare", "twin"}));
        std::vector<std::string> descriptions;
        for (auto& t : rt.tool_snapshots) descriptions.push_back(t.description);
        EXPECT_EQ(descriptions, (std::vector<std::string>{"first", "one", "", "two"}));
        // Index 3 is the second twin. Its own property shows that tools sharing a name don't share
        // a schema.
        EXPECT_EQ(rt.tool_snapshots[3].schema["properties"].begin().key(), "d");

        ASSERT_EQ(names(rt.prompt_snapshots), (std::vector<std::string>{"greet", "plain"}));
        const auto& greet = rt.prompt_snapshots[0];
        EXPECT_EQ(greet.description, "says hello");
        ASSERT_EQ(greet.arguments.size(), 2u);
        EXPECT_TRUE(greet.arguments[0].required);
        EXPECT_EQ(greet.arguments[0].description, "whom");
        EXPECT_FALSE(greet.arguments[1].required);
        EXPECT_EQ(greet.arguments[1].description, "");
        EXPECT_TRUE(rt.prompt_snapshots[1].arguments.empty());
        EXPECT_EQ(rt.prompt_snapshots[1].description, "");
    }

    // The dropped HTTP runtime gave its session up.
    EXPECT_TRUE(eventually([&] {
        for (auto& l : peer_log(tmp.path() / "http.log"))
            if (l.value("method", "") == "DELETE" && !l["headers"].value("mcp-session-id", "").empty()) return true;
        return false;
    }));

    // Every HTTP request carried the row's header; all after the handshake the session and revision.
    int requests = 0;
    for (auto& l : peer_log(tmp.path() / "http.log")) {
        // Only lines with headers stand for HTTP requests; the others in the log are skipped and
        // not counted.
        if (!l.contains("headers")) continue;
        ++requests;
        EXPECT_EQ(l["headers"].value("x-token", ""), "t");
        if (l["method"] == "POST") EXPECT_EQ(l["headers"].value("accept", ""), "application/json, text/event-stream");
        // The first request is initialize, sent before a session or an agreed revision exists, so
        // it is exempt from these two checks.
        if (requests > 1) {
            EXPECT_FALSE(l["headers"].value("mcp-session-id", "").empty());
            EXPECT_EQ(l["headers"].value("mcp-protocol-version", ""), "2025-11-25");
        }
    }
    // A lower bound, because the DELETE that closes the session is counted as well.
    EXPECT_GE(requests, 6);  // initialize, initialized, three pages, prompts
}

TEST_F(McpRuntime, PromptsAreListedOnlyWhenOfferedAndAFailedListingFailsTheConnect) {
    struct Case {
        std::string mode;
        // Only the start is fixed: the step that failed. What follows comes from the peer or the
        // transport.
        std::string error_prefix;  // "" when it connects
    } cases[] = {
        {"no-prompts", ""},
        {"prompts-fail", "list prompts failed: MCP error"},
        {"exit-after-init", "list tools failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        auto file = tmp.path() / (c.mode + ".log");
        auto row = stdio_peer_row("m", file, c.mode);
        if (c.error_prefix.empty()) {
            auto rt = run_async(McpServerRuntime::connect(row));
            EXPECT_TRUE(rt.connected);
            EXPECT_EQ(rt.tool_snapshots.size(), 4u);
            EXPECT_TRUE(rt.prompt_snapshots.empty());
            // The request must not be sent at all. An empty prompt list alone could also come from
            // asking and getting nothing.
            EXPECT_TRUE(received(file, "prompts/list").empty());
            continue;
        }
        auto error = connect_error(row);
        EXPECT_EQ(error.rfind(c.error_prefix, 0), 0u) << error;
        // The server's own words must be carried into the message, or the user would see only
        // which step failed.
        if (c.mode == "prompts-fail") EXPECT_NE(error.find("prompts are broken"), std::string::npos) << error;
        // The failed connect ended its child.
        int pid = peer_pid(file);
        // The child may take a moment to go after connect has thrown, so its end is polled for up
        // to ten seconds.
        EXPECT_TRUE(eventually([&] { return !pid_alive(pid); }, 10s)) << pid;
    }
}

TEST_F(McpRuntime, SlowConnectGivesUpAfterThirtySecondsAndEndsTheChild) {
    auto row = stdio_peer_row("hang", log, "tools-hang");
    // The peer gets through the handshake and hangs on the tool listing, so the bound covers the
    // whole connect and not only its first step. This test really waits the thirty seconds.
    EXPECT_EQ(connect_error(row), "MCP connect timed out (30s)");
    // Exactly one request was sent: a slow listing is waited for, not repeated.
    EXPECT_EQ(received(log, "tools/list").size(), 1u);
    int pid = peer_pid(log);
    EXPECT_TRUE(eventually([&] { return !pid_alive(pid); }, 10s)) << pid;
}

TEST_F(McpRuntime, TheServerMayAnswerAnyRevisionFromTheFirstToOurs) {
    // A bare server that answers initialize with the revision it is given and lists no tools.
    const std::string server = R"(
        const rl = require("node:readline").createInterface({ input: process.stdin });
        rl.on("line", (line) => {
          const m = JSON.parse(line);
          if (m.id === undefined) return;
          const result = m.method === "initialize"
            ? { protocolVersion: process.argv[1], capabilities: {}, serverInfo: { name: "bare", version: "1" } }
            : { tools: [] };
          process.stdout.write(JSON.stringify({ jsonrpc: "2.0", id: m.id, result }) + "\n");
        });)";
    // The accepted revisions are bounded on both sides: one row lies before 2024-11-05 and one
    // after 2025-11-25, and both are refused with the revision in the message.
    struct Case {
        std::string revision;
        std::string outcome;
    } cases[] = {
        {"2024-11-05", "connected"},
        {"2025-03-26", "connected"},
        {"2025-06-18", "connected"},
        {"2025-11-25", "connected"},
        {"2024-10-07", "stdio MCP connect failed: unsupported protocol version: 2024-10-07"},
        {"2026-01-01", "stdio MCP connect failed: unsupported protocol version: 2026-01-01"},
    };
    for (const auto& c : cases) {
        auto row = mcp_row("r");
        row.command = node_binary();
        row.args = json::array({"-e", server, c.revision}).dump();
        EXPECT_EQ(connect_error(row), c.outcome) << c.revision;
    }
}

TEST_F(McpRuntime, ToolTimeoutIsTheRowsWhenAboveZeroElseFiveMinutes) {
    struct Case {
        // Absent, 0 and -3 all fall back to 300 seconds, so a zero never means a call without a
        // limit or one that fails at once. From 1 upwards the row's value counts.
        std::optional<std::int32_t> secs;
        std::chrono::seconds expected;
    } cases[] = {{std::nullopt, 300s}, {0, 300s}, {-3, 300s}, {1, 1s}};
    for (const auto& c : cases) {
        auto row = stdio_peer_row("t", log);
        row.timeout_secs = c.secs;
        auto rt = run_async(McpServerRuntime::connect(row));
        ASSERT_EQ(rt.peer_tools.size(), 4u);
        // The bound is stored with each tool. The 999 only labels the absent case in a failure
        // message.
        for (const auto& t : rt.peer_tools) EXPECT_EQ(t->timeout, c.expected) << c.secs.value_or(999);
    }
}

TEST_F(McpRuntime, ProbeAndDroppedRuntimesEndTheirChildren) {
    // A probe hands back the tools alone and keeps no runtime, so the child has to end without any
    // further call.
    auto tools = run_async(McpServerRuntime::probe(stdio_peer_row("p", log)));
    EXPECT_EQ(names(tools), (std::vector<std::string>{"alpha", "twin", "bare", "twin"}));
    int pid = peer_pid(log);
    EXPECT_TRUE(eventually([&] { return !pid_alive(pid); }, 10s));

    // A log of its own, so that the pid read from it cannot be that of the probe's child.
    auto second = tmp.path() / "second.log";
    // Held in an optional so that the test can choose the moment it is dropped.
    std::optional<McpServerRuntime> rt = run_async(McpServerRuntime::connect(stdio_peer_row("q", second)));
    int pid2 = peer_pid(second);
    // Checked before the reset; otherwise a child that had died early would pass for one ended by
    // the drop.
    EXPECT_TRUE(pid_alive(pid2));
    rt.reset();
    EXPECT_TRUE(eventually([&] { return !pid_alive(pid2); }, 10s));
}

TEST_F(McpRuntime, AKilledServerLeavesItsRuntimeConnectedAndItsCallsFail) {
    auto rt = run_async(McpServerRuntime::connect(stdio_peer_row("k", log)));
    const auto& peer = rt.peer_tools.front()->peer;
    // The scripted alpha tool answers with its arguments as JSON text, which shows that the
    // connection works before the kill.
    EXPECT_EQ(run_async(peer.call_tool("alpha", {{"a", "x"}}))["content"][0]["text"], R"({"a":"x"})");
    int pid = peer_pid(log);
    // Needed before the kill: to that call 0 means the whole process group and -1 every process it
    // may signal.
    ASSERT_GT(pid, 1);
    ::kill(pid, SIGKILL);
    // The end of the child is noticed a little after the signal, so calls are repeated until one
    // fails with exactly this message. Other errors on the way there are let pass.
    EXPECT_TRUE(eventually([&] {
        try {
            run_async(peer.call_tool("alpha", json::object()));
        } catch (const std::exception& e) {
            return std::string(e.what()) == "MCP server closed the connection";
        }
        return false;
    }, 10s));
    // Nothing resets the runtime when its server dies: the flag and the listings stay as connect
    // left them, so connected tells how the connect went and not whether the server still lives.
    EXPECT_TRUE(rt.connected);
    EXPECT_EQ(rt.tool_snapshots.size(), 4u);
    EXPECT_TRUE(rt.peer().has_value());
}

// Servers that stop reading while large requests are on their way hold only those
// requests: every worker thread stays free for the others.
TEST_F(McpRuntime, ServersThatStopReadingHoldNoWorkerThread) {
    std::vector<McpServerRuntime> deaf;
    // One MiB is far more than a pipe holds by default, 64 KiB on Linux, so a write to a peer that
    // doesn't read cannot finish.
    const json big{{"a", std::string(std::size_t(1) << 20, 'x')}};
    // The bound is inclusive, so there is one deaf server more than there are workers. If each
    // stuck write held a thread, none would be left for the connect after the loop.
    for (int i = 0; i <= runtime::kWorkers; ++i) {
        auto path = tmp.path() / ("deaf" + std::to_string(i) + ".log");
        deaf.push_back(run_async(McpServerRuntime::connect(stdio_peer_row("d" + std::to_string(i), path, "deaf"))));
        // Started without waiting, as these calls get no answer while the test runs.
        boost::asio::co_spawn(runtime::io(), deaf.back().peer_tools.front()->peer.call_tool("alpha", big),
                              boost::asio::detached);
    }
    // A full connect and a call have to get through while the large writes are still stuck.
    auto rt = run_async(McpServerRuntime::connect(stdio_peer_row("n", log)));
    EXPECT_EQ(run_async(rt.peer_tools.front()->peer.call_tool("alpha", {{"a", "x"}}))["content"][0]["text"],
              R"({"a":"x"})");
    // The runtimes are dropped with their calls still open, so ending a session must not wait for
    // its pending write.
    deaf.clear();
}

TEST_F(McpRuntime, ServerRequestsAreAnsweredAndLinesThatAreNoJsonSkipped) {
    auto rt = run_async(McpServerRuntime::connect(stdio_peer_row("c", log, "chatty")));
    EXPECT_TRUE(rt.connected);
    // The peer notes our replies when they reach it, which may be after connect has returned, so
    // both are waited for before they are compared.
    EXPECT_TRUE(eventually([&] { return !logged(log, "ping").is_null() && !logged(log, "unknown").is_null(); }));
    EXPECT_EQ(logged(log, "ping"), json::object());
    // JSON-RPC's code for a method that isn't found: an unknown request gets an error and is not
    // left without a reply.
    EXPECT_EQ(logged(log, "unknown"), json::parse(R"({"code":-32601})"));
}

TEST_F(McpRuntime, EnvReachesTheChildAndArgsPassUnchanged) {
    // The peer started as its own program, so that its argv is the row's args alone.
    struct Case {
        // Absent, blank and "[]" all mean no arguments. An empty string inside the array is an
        // argument and must arrive as one.
        std::optional<std::string> args;
        json argv;
    } cases[] = {{std::nullopt, json::array()}, {" \t", json::array()}, {"[]", json::array()}, {R"(["a",""])", {"a", ""}}};
    for (const auto& c : cases) {
        auto file = tmp.path() / "argv.log";
        // All rounds use the same log, so the old one is removed lest the argv of the round before
        // be read again.
        std::filesystem::remove(file);
        auto row = mcp_row("a");
        // The blanks around the command must be trimmed, or no such program would be found.
        row.command = "  " + mcp_peer_script() + " ";
        row.args = c.args;
        // MCP_PEER_ECHO names the variable that the peer writes back to its log, which is how the
        // value the child really got can be compared.
        row.env = json{{"MCP_PEER_LOG", file.string()}, {"MCP_PEER_ECHO", "TOKEN"}, {"TOKEN", "t1"}}.dump();
        auto rt = run_async(McpServerRuntime::connect(row));
        EXPECT_TRUE(rt.connected);
        EXPECT_EQ(logged(file, "argv"), c.argv) << c.args.value_or("absent");
        EXPECT_EQ(logged(file, "env"), json::parse(R"({"TOKEN":"t1"})"));
    }
}

TEST_F(McpRuntime, BadSettingsOfARowFailWithTheirMessagesBeforeAnythingStarts) {
    HttpMcpPeer http(log);
    ASSERT_TRUE(http.ready());
    // The command is valid here, so the error must come from the arguments or the environment. A
    // row with a bad environment gets "[]" as arguments for the same reason.
    auto stdio = [&](std::optional<std::string> args, std::optional<std::string> env = std::nullopt) {
        auto row = mcp_row("b");
        row.command = "node";
        row.args = std::move(args);
        row.env = std::move(env);
        return row;
    };
    auto remote = [&](std::optional<std::string> headers) {
        auto row = http_row("h", http.url());
        row.headers = std::move(headers);
        return row;
    };
    // The arguments are wrong too, yet the message is about the command, so the command is checked
    // before them.
    auto no_command = stdio(R"([1])");
    no_command.command = " ";
    auto blank_url = http_row("u", "   ");
    auto other = mcp_row("x");
    other.transport = 2;
    auto missing = stdio(std::nullopt);
    // The one row whose settings are all well formed: it fails only when the program is started,
    // and the message names the path and the system's reason.
    missing.command = "/nonexistent/velmora-mcp";
    struct Case {
        Model row;
        // The star marks messages that end in the JSON parser's own wording, which the table
        // leaves open. The others must match in full, including the one that ends in a blank
        // because the variable name is empty.
        std::string error;  // a trailing "*": the start of the message
    } cases[] = {
        {stdio(R"([1])"), "args array elements must be strings"},
        {stdio("{}"), "args must be a JSON array"},
        {stdio(R"("x")"), "args must be a JSON array"},
        {stdio("[nope"), "args must be a JSON array: *"},
        {stdio("[]", R"({"A":1})"), "env values must be strings"},
        {stdio("[]", "[]"), "env must be a JSON object"},
        {stdio("[]", "{x"), "env must be a JSON object: *"},
        {stdio("[]", R"({"A=B":"s3cret"})"), "env contains an invalid variable name: A=B"},
        {stdio("[]", R"({"":"s3cret"})"), "env contains an invalid variable name: "},
        {no_command, "stdio transport requires command"},
        {other, "unsupported MCP transport: 2"},
        {blank_url, "http transport requires url"},
        {http_row("f", "ftp://127.0.0.1/mcp"), "url must use http or https"},
        {remote("[]"), "headers must be a JSON object"},
        {remote("null"), "headers must be a JSON object"},
        {remote(R"({"A":1})"), "headers values must be strings"},
        {remote(R"({"X-Bad":"s3cret\r\nHost: x"})"), "headers contains an invalid header name or value: X-Bad"},
        {remote(R"({"X-Nul":"s3cret\u0000"})"), "headers contains an invalid header name or value: X-Nul"},
        {remote(R"({"Bad Name":"s3cret"})"), "headers contains an invalid header name or value: Bad Name"},
        {missing, "failed to spawn stdio process: /nonexistent/velmora-mcp: No such file or directory"},
    };
    for (const auto& c : cases) {
        auto error = connect_error(c.row);
        if (c.error.ends_with('*')) {
            EXPECT_EQ(error.rfind(c.error.substr(0, c.error.size() - 1), 0), 0u) << error;
        } else {
            EXPECT_EQ(error, c.error);
        }
        // The bad values contain this word. Messages may name the key, such as X-Bad, but must not
        // repeat the value, which can be a password or a token. The log check after this loop has
        // to come before the last connect, which does reach the peer.
        EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
    }
    // None of them reached the HTTP peer.
    for (auto& l : peer_log(log)) EXPECT_FALSE(l.contains("headers")) << l;
    // A blank headers text is no headers at all.
    EXPECT_TRUE(run_async(McpServerRuntime::connect(remote("  "))).connected);
}

}  // namespace
}  // namespace velmora::test
