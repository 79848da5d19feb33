// MCP servers in a chat through the real program: a server saved through the
// local API offers its tools to the main agent (found through tool_search),
// every call passes the approval gate answered from the room, goes to the
// server without the internal call id and comes back as the tool's text; the
// user's references to servers and prompts become the turn's messages. A
// server that died is started again by the next call of one of its tools.
#include <nlohmann/json.hpp>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "agent_process.hpp"
#include "support/mcp_peer.hpp"

namespace velmora::test {
namespace mcp_chat_process_test {

// A call of one tool with its argument text as the model sent it.
Transcript raw_call(const std::string& name, const std::string& arguments, const std::string& id) {
    // The arguments are passed on as the exact text given, so a test can send what a JSON value
    // could not express, such as an empty string. The stream is the call, then the finish reason
    // "tool_calls", then the end marker.
    Transcript t;
    t.headers.emplace_back("content-type", "text/event-stream");
    json call = {{"index", 0}, {"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", arguments}}}};
    t.pieces.push_back({completion_chunk({{"tool_calls", json::array({call})}}), 0});
    t.pieces.push_back({completion_chunk(json::object(), "tool_calls"), 0});
    t.pieces.push_back({"data: [DONE]\n\n", 0});
    return t;
}

Transcript search(const std::string& query) {
    // The scripts below that call a server's tool begin with this answer, because the agent has to
    // find the tool before it can call it.
    return tool_call_answer("tool_search", {{"query", query}, {"limit", 10}}, "call_search");
}

// Lets a test follow one call from three sides: the questions shown to the room, the results sent
// back to the model, and the calls written to the server's own log. Events and log entries add up
// over a test, so the counts and indexes for a second turn include the first.
class McpChat : public AgentProcess {
protected:
    // A kit server saved through the local API; its id.
    std::string add_server(const std::string& name, json env = json::object(), std::optional<int> timeout = {}) {
        // The peer is given its log path here, and calls_received reads the same file back. The
        // timeout key is left out unless a test sets one.
        json row = kit_body(name, 1, log_of(name), std::move(env));
        if (timeout) row["timeout_secs"] = *timeout;
        auto saved = json::parse(http_call(verb::post, "/ai_mcp_server/insert", row.dump()).body, nullptr, false);
        EXPECT_EQ(saved["code"], 200) << saved;
        return saved["data"].value("id", "");
    }
    fs::path log_of(const std::string& name) const { return root / (name + ".log"); }

    // The gate's open questions (it also reports the calls it let through by itself).
    std::vector<json> questions() {
        std::vector<json> out;
        for (auto& e : events_of(62)) {
            // Calls let through with autoAllowed are dropped, so in a silent turn (confirmMode 2)
            // this list stays empty even though events of type 62 arrive.
            if (!row_of(e)["context"]["autoAllowed"].get<bool>()) out.push_back(row_of(e)["context"]);
        }
        return out;
    }
    // `n` counts from the start of the test, not of the turn: the second turn's first question is
    // waited for with 2 and read at index 1.
    bool wait_question(std::size_t n) {
        return eventually([&] { return questions().size() >= n; }, 20s);
    }
    // The results the last main request carried.
    std::map<std::string, std::string> last_results() {
        // Maps call id to result text. Each result travels in the request after its call, so this
        // is read once the turn has ended; before any main request the map is empty.
        auto mains = main_requests();
        return mains.empty() ? std::map<std::string, std::string>{} : tool_results(mains.back().body);
    }
    std::vector<json> calls_received(const std::string& name) {
        std::vector<json> out;
        for (auto& m : received(log_of(name), "tools/call")) out.push_back(m["params"]);
        return out;
    }
};

TEST_F(McpChat, AnAllowedCallReachesTheServerWithoutItsCallIdAndARefusalSendsNothing) {
    ASSERT_NO_FATAL_FAILURE(start());
    add_server("kit");
    // One scripted answer for each model request of the turn: find the tool, call it, then finish
    // with text.
    keyed({search("echo"), tool_call_answer("echo", {{"text", "hi"}}, "call_echo"), streamed_answer({"done"})});
    send(60, chat_message("say hi through echo"));
    ASSERT_TRUE(wait_question(1)) << log();
    const json asked = questions().at(0);
    EXPECT_EQ(asked["toolId"], "echo");
    EXPECT_EQ(asked["args"], (json{{"text", "hi"}})) << "the internal call id is not shown";
    EXPECT_TRUE(calls_received("kit").empty()) << "nothing is sent before the answer";
    // Code 1 allows the call, and code 2 further down refuses it. The callId ties the answer to
    // its question.
    send(62, {{"code", 1}, {"callId", asked["callId"]}});
    ASSERT_TRUE(wait_event(63)) << log();

    ASSERT_EQ(calls_received("kit").size(), 1u);
    // The whole params object is compared, so a leftover internal id would fail here as an extra
    // key.
    EXPECT_EQ(calls_received("kit")[0], (json{{"name", "echo"}, {"arguments", {{"text", "hi"}}}}));
    const std::string echoed = R"(echoed {"text":"hi"})";
    EXPECT_EQ(last_results()["call_echo"], echoed);
    bool done = false;
    for (const auto& e : events_of(69)) {
        const auto& c = row_of(e)["context"];
        done = done || (c["toolId"] == "echo" && c["result"] == echoed);
    }
    EXPECT_TRUE(done) << "the finished call reaches the room with its text";

    keyed({search("echo"), tool_call_answer("echo", {{"text", "no"}}, "call_no"), streamed_answer({"ok"})});
    send(60, chat_message("again"));
    ASSERT_TRUE(wait_question(2)) << log();
    send(62, {{"code", 2}, {"callId", questions().at(1)["callId"]}});
    ASSERT_TRUE(wait_event(63, 2)) << log();
    EXPECT_EQ(last_results()["call_no"], "tool denied: user rejected this operation");
    // The count is still 1 from the first turn, which shows that the refusal added nothing to the
    // server's log.
    EXPECT_EQ(calls_received("kit").size(), 1u) << "a refused call sends nothing";
}

TEST_F(McpChat, EachKindOfAnswerReachesTheModelAsItsOwnText) {
    ASSERT_NO_FATAL_FAILURE(start());
    // With a limit of one second, the `slow` call below, which asks for 3000 ms, runs into the
    // timeout while the other tools answer in time.
    add_server("kit", json::object(), 1);
    // The calls are made one after another in a single turn, and the last request carries all six
    // results. The blank echo comes last so that it is the final entry in the server's log, where
    // calls.back() looks for it.
    keyed({search("echo slow fail image structured pair"), tool_call_answer("pair", json::object(), "c_pair"),
           tool_call_answer("structured", json::object(), "c_structured"),
           tool_call_answer("image", json::object(), "c_image"), tool_call_answer("fail", json::object(), "c_fail"),
           tool_call_answer("slow", {{"ms", 3000}}, "c_slow"), raw_call("echo", "", "c_empty"),
           streamed_answer({"all seen"})});
    json message = chat_message("try every tool");
    message["confirmMode"] = 2;  // silent: the gate lets every call through by itself
    send(60, message);
    ASSERT_TRUE(wait_event(63, 1, 40s)) << log();
    // Two text parts are joined by a newline, structured content becomes compact JSON, and an
    // image alone gives an empty text. A failure or a timeout is told to the model as a sentence
    // naming the tool, and the turn goes on.
    const std::map<std::string, std::string> want = {
        {"c_pair", "a\nb"},
        {"c_structured", R"({"a":1,"b":[true,"x"]})"},
        {"c_image", ""},
        {"c_fail", "MCP tool 'fail' reported an execution error: boom"},
        {"c_slow", "MCP tool 'slow' timed out after 1s"},
        {"c_empty", "echoed {}"},
    };
    auto got = last_results();
    for (const auto& [id, text] : want) EXPECT_EQ(got[id], text) << id;
    const auto calls = calls_received("kit");
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), (json{{"name", "echo"}, {"arguments", json::object()}})) << "a blank argument text sends {}";
    for (const auto& e : events_of(62)) EXPECT_TRUE(row_of(e)["context"]["autoAllowed"].get<bool>());
}

TEST_F(McpChat, AUserCancelOfARunningCallAnswersCancelledAndAKilledServerIsStartedAgainByTheNextCall) {
    ASSERT_NO_FATAL_FAILURE(start());
    add_server("kit");
    keyed({search("slow echo"), tool_call_answer("slow", {{"ms", 30000}}, "c_slow"), streamed_answer({"stopped"})});
    json message = chat_message("wait a long time");
    message["confirmMode"] = 2;
    send(60, message);
    // The cancel has to hit a call that is already running, so the test first waits until the
    // server has logged it.
    ASSERT_TRUE(eventually([&] { return !calls_received("kit").empty(); }, 20s)) << log();
    // The call's card comes over the socket, the call itself over the server's pipe:
    // either may arrive first.
    json slow;
    ASSERT_TRUE(eventually(
        [&] {
            for (auto& e : events_of(62))
                if (row_of(e)["context"]["toolId"] == "slow") slow = row_of(e)["context"];
            return !slow.is_null();
        },
        20s))
        << log();
    // Type 63 is used both ways: sent with the three ids from the card it cancels the call,
    // received it marks the end of the turn.
    send(63, {{"reqId", slow["reqId"]}, {"runId", slow["runId"]}, {"callId", slow["callId"]}});
    // The tool was asked to take 30000 ms, so a turn that ends within 15 s was ended by the cancel
    // and not by the tool finishing.
    ASSERT_TRUE(wait_event(63, 1, 15s)) << "the cancel did not end the call";
    EXPECT_EQ(last_results()["c_slow"], "exit_code=cancelled");

    // The server dies after the turn's tools were built: the call reconnects it once and goes through.
    Transcript late = search("echo");
    // The delay holds back the model's first answer for 1.5 s. In that gap the request is already
    // out with its tools built, but echo has not been called yet, and the server is killed there.
    late.pieces[0].delay_ms = 1500;
    keyed({late, tool_call_answer("echo", {{"text", "x"}}, "c_gone"), streamed_answer({"carried on"})});
    // Taken before the message is sent: the first wait uses it to see the new request go out, and
    // the last check to count the turn's requests.
    const std::size_t before = main_requests().size();
    send(60, message);
    ASSERT_TRUE(eventually([&] { return main_requests().size() > before; }, 20s)) << log();
    const int pid = peer_pid(log_of("kit"));
    // A pid of 0 or -1 would make kill signal a whole group or every process it may reach, and 1
    // is init, so such values stop the test first.
    ASSERT_GT(pid, 1);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(wait_event(63, 2, 30s)) << log();
    EXPECT_EQ(last_results()["c_gone"], R"(echoed {"text":"x"})") << log();
    std::string restarted;
    // Each server process logs an instance name when it starts, and the loop keeps the last one,
    // that of the newest process.
    for (auto& l : peer_log(log_of("kit")))
        if (l.contains("instance")) restarted = l["instance"].get<std::string>();
    EXPECT_NE(restarted, logged(log_of("kit"), "instance").get<std::string>()) << "a new server process took the call";
    // Three requests make up the turn: the search, the echo call and the closing answer. A run
    // that gave up on the dead server would fall short.
    EXPECT_EQ(main_requests().size(), before + 3) << "the run goes on to its answer";
}

// Two calls of a dead server's tools made together: one restart serves both.
TEST_F(McpChat, TwoCallsThatFindTheServerDeadTogetherRestartItOnceAndBothGoThrough) {
    ASSERT_NO_FATAL_FAILURE(start());
    add_server("kit");
    Transcript late = search("echo");
    late.pieces[0].delay_ms = 1500;
    keyed({late,
           tool_calls_answer({{"echo", {{"text", "a"}}, "c_a"}, {"echo", {{"text", "b"}}, "c_b"}}),
           streamed_answer({"both done"})});
    json message = chat_message("echo twice");
    message["confirmMode"] = 2;
    send(60, message);
    // This is the test's first turn, so any main request is the one whose delayed answer leaves
    // time for the kill.
    ASSERT_TRUE(eventually([&] { return !main_requests().empty(); }, 20s)) << log();
    const int pid = peer_pid(log_of("kit"));
    ASSERT_GT(pid, 1);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(wait_event(63, 1, 30s)) << log();
    auto results = last_results();
    EXPECT_EQ(results["c_a"], R"(echoed {"text":"a"})") << log();
    EXPECT_EQ(results["c_b"], R"(echoed {"text":"b"})") << log();
    // Each server names itself once: a pid in its own PID namespace says nothing.
    std::set<std::string> servers;
    // The log outlives the restart, so the set holds the names of both processes; a restart for
    // each call would make three.
    for (auto& l : peer_log(log_of("kit")))
        if (l.contains("instance")) servers.insert(l["instance"].get<std::string>());
    EXPECT_EQ(servers.size(), 2u) << "the first server and one restart";
    // Two entries in all: neither call was lost, and neither was sent to a server twice.
    EXPECT_EQ(calls_received("kit").size(), 2u);
}

TEST_F(McpChat, ReferencedServersAndPromptsBecomeTheTurnsMessages) {
    ASSERT_NO_FATAL_FAILURE(start());
    // The peer is limited to two tools so that the exact list expected below stays short.
    const std::string id = add_server("kit", {{"MCP_PEER_TOOLS", "echo,pair"}});
    keyed({streamed_answer({"seen"})});
    send(60, chat_message("@[mcpserver:" + id + "] 看看"));
    ASSERT_TRUE(wait_event(63)) << log();
    // Keys in this order, compact, straight after the header.
    const std::string wanted =
        json("[Referenced MCP Servers][{\"server_id\":\"" + id + "\",\"name\":\"kit\",\"tools\":[\"echo\",\"pair\"]}]").dump();
    // The text is a JSON string inside the request body, so dump() escapes its quotes to match the
    // raw bytes. It also adds the outer quotes, which means the reference has to be a complete
    // string with nothing before or after it.
    EXPECT_NE(main_requests().back().body.find(wanted), std::string::npos) << main_requests().back().body;

    keyed({streamed_answer({"greeted"})});
    send(60, chat_message("@[mcpprompt:" + id + "/greet] Ann happy extra\nnot an argument"));
    ASSERT_TRUE(wait_event(63, 2)) << log();
    auto gets = received(log_of("kit"), "prompts/get");
    ASSERT_EQ(gets.size(), 1u);
    // The words after the reference fill the prompt's arguments in order: "Ann" becomes who and
    // "happy" becomes mood. The third word has no argument left to fill, and the second line is
    // not read for arguments.
    EXPECT_EQ(gets[0]["params"], (json{{"name", "greet"}, {"arguments", {{"who", "Ann"}, {"mood", "happy"}}}}));
    auto body = json::parse(main_requests().back().body);
    bool user = false, assistant = false;
    for (const auto& m : body["messages"]) {
        // Message content may be a plain string or a structured value; dumping the latter lets one
        // text search serve both.
        const std::string text = m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
        user = user || (m["role"] == "user" && text.find("greet Ann happy") != std::string::npos);
        assistant = assistant || (m["role"] == "assistant" && text.find("glad to") != std::string::npos);
    }
    // The prompt's messages keep their roles: one arrives as the user's and one as the
    // assistant's.
    EXPECT_TRUE(user && assistant) << body.dump();

    keyed({streamed_answer({"bare"})});
    send(60, chat_message("@[mcpprompt:" + id + "/greet]"));
    ASSERT_TRUE(wait_event(63, 3)) << log();
    gets = received(log_of("kit"), "prompts/get");
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_FALSE(gets[1]["params"].contains("arguments")) << "no tail, no arguments";

    // A reference that does not resolve ends the turn with its text.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"@[mcpprompt:greet]", "referenced mcp prompt id must be server_id/name: greet"},
        {"@[mcpprompt:" + id + "/Greet]", "MCP prompt not found: " + id + "/Greet"},
        {"@[mcpprompt:" + id + "/img]", "mcp prompt " + id + "/img returned an image message that is not supported"},
        {"@[mcpserver:zz] 看看", "referenced mcp server is not connected or has no tools: zz"},
    };
    const auto mains = main_requests().size();
    // Three turns have ended by now, and wait_event counts from the start, so the four bad
    // references wait for the 4th to the 7th end.
    std::size_t turns = 3;
    for (const auto& [text, error] : bad) {
        send(60, chat_message(text));
        ASSERT_TRUE(wait_event(63, ++turns)) << text << "\n" << log();
        EXPECT_TRUE(wait_log(error)) << text << "\n" << log();
    }
    EXPECT_EQ(main_requests().size(), mains) << "no failed turn reaches the model";
    // Two fetches came from the good references above and one from /img, whose kind shows only in
    // the answer. "Greet" differs from "greet" only in case and is refused without a fetch.
    EXPECT_EQ(received(log_of("kit"), "prompts/get").size(), 3u) << "only the image prompt was fetched";
}

}  // namespace
}  // namespace velmora::test
