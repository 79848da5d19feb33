// The application data tools in chat turns of the real program: an MCP
// server saved by the model after the user's answer, whose tools the same
// request then finds and runs; a forbidding rule that refuses a server
// unasked; mail sent through the account-service stand-in and a cancel that
// does not wait for its answer.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "agent_process.hpp"
#include "support/account_peer.hpp"
#include "support/mcp_peer.hpp"

namespace velmora::test {
namespace app_data_process_test {

// Drives the running program with scripted model answers and checks each tool call at both ends:
// the result text sent back to the model and the stored finish event. A test starts the program,
// queues the model's answers in the order they will be asked for, sends the chat message as event
// 60 and takes event 63 as the end of the turn. The fixture's lookups read what the program has
// emitted so far, so a test waits before it reads. The mail fixture adds a peer whose address is
// set before the program starts.
std::vector<std::string> offered(const std::string& body) {
    std::vector<std::string> out;
    // With exceptions off, a broken body parses to a discarded value, which fails the object check
    // below and gives an empty list.
    auto request = json::parse(body, nullptr, false);
    if (!request.is_object() || !request.contains("tools")) return out;
    for (const auto& t : request["tools"]) out.push_back(t["function"]["name"]);
    return out;
}

class AppDataChat : public AgentProcess {
protected:
    // Event 62 is also recorded for calls let through without a question; autoAllowed marks those
    // and they are dropped. A refused call stays in the list.
    std::vector<json> asked() {
        std::vector<json> out;
        for (auto& e : events_of(62))
            if (!row_of(e)["context"]["autoAllowed"].get<bool>()) out.push_back(row_of(e)["context"]);
        return out;
    }
    // Results are keyed by the call id the script chose. A request repeats the turn's earlier
    // results, so the last one holds them together.
    std::map<std::string, std::string> last_results() {
        auto mains = main_requests();
        return mains.empty() ? std::map<std::string, std::string>{} : tool_results(mains.back().body);
    }
    // Takes the first finish event of the tool, which is enough when it ran once. The null
    // returned otherwise is why callers check is_object.
    json done_of(const std::string& tool) {
        for (auto& e : events_of(69))
            if (row_of(e)["context"]["toolId"] == tool) return row_of(e)["context"];
        return nullptr;
    }
    // The start event the run gave its n-th tool call (the run names its calls itself).
    json started(std::size_t n) {
        // Counts from one over the whole test, not per turn: started(2) waits for two start events
        // and reads index 1.
        if (!wait_event(68, n)) return nullptr;
        return row_of(events_of(68).at(n - 1))["context"];
    }
    // Looks up by call id because mail_send runs several times in one test, where done_of would
    // return the first run.
    json done_with(const std::string& call_id) {
        for (auto& e : events_of(69))
            if (row_of(e)["context"]["callId"] == call_id) return row_of(e)["context"];
        return nullptr;
    }
    json silent(const std::string& text) {
        json m = chat_message(text);
        m["confirmMode"] = 2;
        return m;
    }
};

TEST_F(AppDataChat, ASavedServersToolsAreFoundAndRunInTheSameRequest) {
    ASSERT_NO_FATAL_FAILURE(start());
    const fs::path peer_log = root / "peer.log";
    // The blanks around the name are deliberate: the tool result repeats them, while the saved row
    // holds "peer". args and env are JSON passed as text, and file_read is there to collide with a
    // built-in tool.
    const json create = {{"name", " peer "},
                         {"transport", 0},
                         {"command", node_binary()},
                         {"args", json({mcp_peer_script(), "--mode=kit", "echo", "sum", "file_read"}).dump()},
                         {"env", json{{"MCP_PEER_LOG", peer_log.string()}}.dump()}};
    // Four tool calls and a closing text make five model requests, so mains[4] below is the one
    // sent after echo ran.
    keyed({tool_call_answer("tool_search", {{"query", "mcp_create"}}, "c_find"),
           tool_call_answer("mcp_create", create, "c_create"),
           tool_call_answer("tool_search", {{"query", "echo"}}, "c_find_echo"),
           tool_call_answer("echo", {{"text", "hi"}}, "c_echo"), streamed_answer({"done"})});
    send(60, silent("add my server"));
    ASSERT_TRUE(eventually([&] { return !asked().empty(); }, 20s)) << "the silent mode still asks\n" << log();
    const json question = asked().at(0);
    EXPECT_EQ(question["toolId"], "mcp_create");
    EXPECT_EQ(question["args"]["command"], node_binary() + " " + mcp_peer_script() + " --mode=kit echo sum file_read");
    // Has to be read while the question is still open, since the answer on the next line lets the
    // save go ahead.
    EXPECT_EQ(db("SELECT count(*) FROM ai_mcp_server"), "0") << "nothing saved before the answer";
    // The call id comes from the question; the script's own "c_create" is known only to the model
    // side.
    send(62, {{"code", 1}, {"callId", question["callId"]}});
    ASSERT_TRUE(wait_event(63, 1, 40s)) << log();

    const auto results = last_results();
    EXPECT_EQ(results.at("c_create"), "已创建 MCP： peer ");
    EXPECT_NE(results.at("c_find_echo").find("echo"), std::string::npos) << results.at("c_find_echo");
    EXPECT_EQ(results.at("c_echo"), R"(echoed {"text":"hi"})");
    const auto mains = main_requests();
    ASSERT_EQ(mains.size(), 5u);
    const auto tools = offered(mains[4].body);
    EXPECT_NE(std::find(tools.begin(), tools.end(), "echo"), tools.end());
    EXPECT_EQ(std::count(tools.begin(), tools.end(), "file_read"), 1) << "the built-in file_read only";
    EXPECT_EQ(received(peer_log, "tools/call").size(), 1u);
    const auto listed = json::parse(http_call(verb::get, "/ai_mcp_server/list_runtime").body, nullptr, false);
    ASSERT_TRUE(listed.is_object() && listed["data"].size() == 1) << listed;
    const json& saved = listed["data"][0];
    EXPECT_EQ(saved["server"]["name"], "peer") << saved;
    EXPECT_EQ(saved["server"]["sort"], 100);
    EXPECT_EQ(saved["connected"], true);
    // echo, sum and file_read make three: the count includes the tool dropped for its name.
    EXPECT_EQ(saved["tool_count"], 3);
    EXPECT_TRUE(wait_log("[mcp] MCP tool name conflicts with builtin, drop MCP tool: file_read")) << log();
    const json finished = done_of("mcp_create");
    ASSERT_TRUE(finished.is_object());
    EXPECT_EQ(finished["result"], "已创建 MCP： peer ");
}

// The rule is matched against the joined command line: "npx" with ["-y","@x/y"] gives "npx -y
// @x/y", which contains "npx -y" although neither field does alone.
TEST_F(AppDataChat, AForbiddingRuleRefusesAServerUnasked) {
    ASSERT_NO_FATAL_FAILURE(start());
    auto made = json::parse(
        http_call(verb::post, "/command_rule/create", json{{"pattern", "npx -y"}, {"decision", 3}}.dump()).body, nullptr,
        false);
    ASSERT_EQ(made["code"], 200) << made;
    keyed({tool_call_answer("tool_search", {{"query", "mcp_create"}}, "c_find"),
           tool_call_answer("mcp_create",
                            {{"name", "x"}, {"transport", 0}, {"command", "npx"}, {"args", R"(["-y","@x/y"])"}},
                            "c_create"),
           streamed_answer({"refused"})});
    send(60, chat_message("add npx server"));
    ASSERT_TRUE(wait_event(63, 1, 30s)) << log();
    EXPECT_EQ(last_results().at("c_create"), "tool denied: forbidden by command rule: `npx -y`");
    // Refused before any question: the record of the refusal and its answer, nothing left to answer.
    const auto records = asked();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["auditReason"], "forbidden by command rule: `npx -y`");
    ASSERT_TRUE(wait_event(73)) << log();
    EXPECT_EQ(row_of(events_of(73).at(0))["context"]["code"], 2);
    EXPECT_EQ(db("SELECT count(*) FROM ai_mcp_server"), "0");
}

class MailChat : public AppDataChat {
protected:
    void SetUp() override {
        AppDataChat::SetUp();
        // A skip in the base SetUp returns only from that function, so it has to be checked again
        // here.
        if (IsSkipped()) return;
        ASSERT_TRUE(account.started()) << "the account-service stand-in did not start";
        account_service = account.base();
    }
    void sign_in() {
        account.account("ann@example.com", "pw");
        auto reply = http_call(verb::post, "/account/client_login", R"({"email":"ann@example.com","password":"pw"})");
        ASSERT_EQ(reply.body, R"({"code":200,"message":"OK","data":null})");
    }
    AccountPeer account;
    static constexpr const char* kPath = "/api/notifyApi/sendMail";
};

TEST_F(MailChat, AMailIsSentAndACancelDoesNotWaitForTheAnswer) {
    ASSERT_NO_FATAL_FAILURE(start());
    const json mail = {{"to", {"a@x.io", " b@y.io"}}, {"subject", "s "}, {"body", "<p>x</p>"}};
    keyed({tool_call_answer("mail_send", mail, "c_none"), streamed_answer({"no account"})});
    send(60, chat_message("mail it"));
    ASSERT_TRUE(wait_event(63, 1)) << log();
    EXPECT_EQ(last_results().at("c_none"), "the tool failed: code=40020 message=");
    // Without a signed-in account the tool fails before anything is posted.
    EXPECT_EQ(account.count(kPath), 0u);

    ASSERT_NO_FATAL_FAILURE(sign_in());
    keyed({tool_call_answer("mail_send", mail, "c_sent"), streamed_answer({"sent"})});
    send(60, chat_message("mail it again"));
    ASSERT_TRUE(wait_event(63, 2)) << log();
    EXPECT_EQ(last_results().at("c_sent"), "sent=2\nok: a@x.io, b@y.io");
    const auto posts = account.requests(kPath);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0]["body"], R"({"body":"<p>x</p>","subject":"s","to":["a@x.io","b@y.io"]})");
    // The second start event, because the call that failed without an account was the first.
    const json second = started(2);
    ASSERT_TRUE(second.is_object()) << log();
    EXPECT_EQ(done_with(second["callId"])["result"], "sent=2\nok: a@x.io, b@y.io");

    account.fault(kPath, {{"hold", true}});
    keyed({tool_call_answer("mail_send", mail, "c_held"), streamed_answer({"stopped"})});
    send(60, chat_message("and once more"));
    // Waits until the post has reached the peer, so that the cancel meets a request in flight and
    // not one still to be sent.
    ASSERT_TRUE(eventually([&] { return account.count(kPath) == 2; }, 20s)) << log();
    const json third = started(3);
    ASSERT_TRUE(third.is_object()) << log();
    send(63, {{"reqId", third["reqId"]}, {"runId", third["runId"]}, {"callId", third["callId"]}});
    // The stand-in holds its answer for a minute; the turn ends long before.
    ASSERT_TRUE(wait_event(63, 3, 30s)) << log();
    EXPECT_EQ(last_results().at("c_held"), "exit_code=cancelled");
    const json cancelled = done_with(third["callId"]);
    ASSERT_TRUE(cancelled.is_object());
    EXPECT_EQ(cancelled["status"], 5);
    EXPECT_EQ(cancelled["result"], "exit_code=cancelled");
    account.control("release", json::object());
}

}  // namespace
}  // namespace velmora::test
