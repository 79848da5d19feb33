// The assistant end to end through the real program: a socket in the chat's
// room sends agent messages (types 60-67), the scripted model peer answers
// the model check, the router and the main agent, and the rows, the memory
// and the log lines land in the data directory.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <set>

#include "ai/tools/common/tool_ask_user.hpp"
#include "base/db/data_conn_factory.hpp"
#include "core/json/value.hpp"
#include "base/db_fixture.hpp"
#include "http_client.hpp"
#include "process_fixture.hpp"
#include "support/chat_stream.hpp"
#include "support/model_peer.hpp"
#include "support/node_client.hpp"
#include "support/node_oracle.hpp"

namespace velmora::test {
namespace {

using boost::beast::http::verb;
using nlohmann::json;

constexpr const char* kRouterKey = "你是请求分类器";
constexpr const char* kMainKey = "你是 Velmora 主助手";
// The model check's answer (it has no preamble): not streamed.
constexpr const char* kCheckAnswer =
    R"({"id":"c1","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,"message":{"role":"assistant","content":"pong"},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})";

// The router's verdict: several steps, a title, a language.
Transcript router_answer(const std::string& title = "问候") {
    return streamed_answer({json{{"task_kind", "multi_step"},
                                 {"goal", nullptr},
                                 {"language", "中文"},
                                 {"title", title}}
                                .dump()});
}

// The payload row of an event: {"chat_id", "context", "id", "pid", "timestamp", "type"}.
const json& row_of(const json& event) { return event["payload"]; }

class AgentProcess : public ProcessTest {
protected:
    void SetUp() override {
        if (!NodeClient::available()) GTEST_SKIP() << "tests/peers/node_modules has no socket.io-client";
        peer.set_no_delay(true);
    }

    // The program up, a model row pointing at the peer and a new chat.
    void start(bool with_limit = true) {
        keyed({streamed_answer({"Hel", "lo"})});
        proc = &launch();
        ASSERT_TRUE(ready(*proc)) << proc->output();
        json row{{"provider", 0}, {"url", peer.url()}, {"model", "m"}, {"key", "sk-1"}};
        if (with_limit) row["max_token"] = 100000;
        auto answer = http_call(verb::post, "/ai_provide/insert", row.dump());
        auto made = json::parse(answer.body, nullptr, false);
        ASSERT_FALSE(made.is_discarded()) << answer.status << " " << answer.body;
        ASSERT_EQ(made["code"], 200) << made;
        provide = made["data"]["id"];
        auto chat_answer = http_call(verb::post, "/ai_chat/insert", R"({"id":"","sort":0,"title":"","timestamp":0,"type":1})");
        auto chat = json::parse(chat_answer.body, nullptr, false);
        ASSERT_FALSE(chat.is_discarded()) << chat_answer.status << " " << chat_answer.body;
        ASSERT_EQ(chat["code"], 200) << chat;
        chat_id = chat["data"]["id"];
        client = std::make_unique<NodeClient>(18790);
        ASSERT_TRUE(client->wait([](const json& l) { return l.contains("connected"); })) << "the client never connected";
        send(64, {{"aiChatId", chat_id}});
    }
    // The model check, the router and the main agent (by their preambles): `main` answers in order.
    void keyed(std::vector<Transcript> main, std::vector<Transcript> router = {}) {
        if (router.empty()) router.push_back(router_answer());
        peer.script({status_answer(200, kCheckAnswer)});
        peer.script_for(kRouterKey, std::move(router));
        peer.script_for(kMainKey, std::move(main));
    }

    void send(int type, json data) { client->emit({{"type", type}, {"session_id", ""}, {"payload", {{"data", data}}}}); }
    void send_raw(int type, json payload) { client->emit({{"type", type}, {"session_id", ""}, {"payload", payload}}); }
    json chat_message(const std::string& text) {
        return {{"message", text}, {"aiChatId", chat_id}, {"aiProvideId", provide}};
    }

    // Agent events of the chat's room, in arrival order: {type, payload row}.
    std::vector<json> events() {
        std::vector<json> out;
        for (const auto& l : client->lines()) {
            if (!l.contains("msg")) continue;
            const auto& m = l["msg"];
            if (m["session_id"] != chat_id) continue;
            out.push_back(m);
        }
        return out;
    }
    std::vector<json> events_of(int type) {
        std::vector<json> out;
        for (auto& e : events()) {
            if (e["type"] == type) out.push_back(e);
        }
        return out;
    }
    bool wait_event(int type, std::size_t n = 1, std::chrono::milliseconds limit = 15s) {
        return eventually([&] { return events_of(type).size() >= n; }, limit);
    }
    bool wait_log(const std::string& needle, std::chrono::milliseconds limit = 15s) {
        return eventually([&] { return log().find(needle) != std::string::npos; }, limit);
    }
    std::size_t log_count(const std::string& needle) {
        auto text = log();
        std::size_t n = 0;
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
        return n;
    }
    std::string db(const std::string& sql) { return RawDb(DataConnFactory::db_file(data)).one(sql); }
    std::vector<ModelPeer::Request> main_requests() { return peer.requests_for(kMainKey); }

    ModelPeer peer;
    Proc* proc = nullptr;
    std::string provide;
    std::string chat_id;
    std::unique_ptr<NodeClient> client;
};

TEST_F(AgentProcess, BadAgentMessagesAreRefusedWithTheirTextsAndLeaveNothingBehind) {
    ASSERT_NO_FATAL_FAILURE(start());
    struct Case {
        const char* what;
        int type;
        json payload;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"no data", 61, json{{"reqId", "r"}}, "[ai] dispatch_msg error=payload invalid: "},
        {"blank chat id", 64, json{{"data", {{"aiChatId", "   "}}}},
         "[ai] dispatch_msg error=agent subscribe ai_chat_id is empty"},
        {"mode 3", 66, json{{"data", {{"aiChatId", "x"}, {"confirmMode", 3}}}},
         "[ai] dispatch_msg error=unknown confirm mode: 3"},
        {"mode -1", 66, json{{"data", {{"aiChatId", "x"}, {"confirmMode", -1}}}},
         "[ai] dispatch_msg error=unknown confirm mode: -1"},
        {"answer code 0", 62, json{{"data", {{"code", 0}, {"callId", "k"}}}},
         "[ai] dispatch_msg error=unknown tool answer code: 0"},
        {"answer code 5", 62, json{{"data", {{"code", 5}, {"callId", "k"}}}},
         "[ai] dispatch_msg error=unknown tool answer code: 5"},
        {"unanswerable call", 62, json{{"data", {{"code", 1}, {"callId", "nobody"}}}},
         "[ai] dispatch_msg error=unknown tool conflict call_id: nobody"},
        {"unknown tool cancel", 63, json{{"data", {{"reqId", "r"}, {"runId", "u"}, {"callId", "k"}}}},
         "[ai] dispatch_msg error=unknown tool cancel: req_id=r run_id=u call_id=k"},
        {"unknown question", 67,
         json{{"data", {{"aiChatId", "nochat"}, {"aiProvideId", "p"}, {"callId", "k"}, {"skipped", false}}}},
         "[ai] dispatch_msg error=question not found: chat_id=nochat call_id=k"},
        {"chat without message", 60, json{{"data", {{"aiChatId", "x"}, {"aiProvideId", "p"}}}},
         "[ai] chat error=payload invalid: "},
    };
    for (const auto& c : cases) send_raw(c.type, c.payload);
    for (const auto& c : cases) {
        EXPECT_TRUE(wait_log(c.logged)) << c.what << "\n" << log();
    }
    EXPECT_NE(log().find("payload invalid: missing field `data`"), std::string::npos) << log();

    // Rounds that cannot open: no session, no events, nothing stored.
    json unknown = chat_message("hi");
    unknown["aiProvideId"] = "nope";
    send(60, unknown);
    EXPECT_TRUE(wait_log("[ai] chat error=code=40064")) << log();
    json bad_image = chat_message("look");
    bad_image["images"] = json::array({{{"data", "@@@"}, {"mediaType", "image/png"}}});
    send(60, bad_image);
    EXPECT_TRUE(wait_log("[ai] chat error=decode image base64")) << log();
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(events_of(60).empty());
    EXPECT_TRUE(events_of(64).empty());
    EXPECT_EQ(db("SELECT count(*) FROM ai_chat_item"), "0");
}

// The tools the main model is offered: each argument schema compiles under
// Ajv's strict mode, and sample arguments are told apart as a model's call
// would be checked. A tool offered without samples here fails the test.
TEST_F(AgentProcess, EveryOfferedToolHasAStrictSchemaThatTellsGoodArgumentsFromBad) {
    struct Sample {
        json args;
        bool valid;
    };
    const json ask = {{"id", "q1"}, {"prompt", "Which disk?"},
                      {"options", {{{"id", "a"}, {"label", "sda"}}, {{"id", "b"}, {"label", "sdb"}}}}};
    const std::map<std::string, std::vector<Sample>> samples = {
        {"output_read", {{{{"id", "abc"}, {"offset", 1}, {"limit", 10}}, true}, {{{"offset", 1}}, false}, {{{"id", 3}}, false}}},
        {"tool_search", {{{{"query", "截图"}}, true}, {{{"query", "x"}, {"limit", "8"}}, false}, {json::object(), false}}},
        {"entity_call",
         {{{{"entity", "snippet"}, {"op", "insert"}, {"row", {{"name", "a"}}}}, true},
          {{{"entity", "snippet"}, {"op", "delete"}, {"ids", {"x", "y"}}}, true},
          {{{"entity", "snippet"}, {"op", "INSERT"}}, false},
          {{{"entity", "snippet"}, {"op", "insert"}, {"rows", {"not an object"}}}, false},
          {{{"op", "list"}}, false}}},
        {"entity_list", {{json::object(), true}, {{{"limit", "8"}}, false}}},
        {"entity_describe", {{{{"entity", "config"}, {"keyword", "notify"}}, true}, {json::object(), false}}},
        {"entity_notify", {{{{"entity_type", 16}}, true}, {{{"entity_type", "16"}}, false}}},
        {"ask_user",
         {{{{"questions", {ask}}}, true},
          {{{"questions", {{{"id", "q1"}, {"prompt", "Which disk?"}}}}}, false},
          {{{"questions", "q1"}}, false}}},
        {"task",
         {{{{"title", "t"}, {"prompt", "count files"}, {"scope", {"/srv/app"}}}, true},
          {{{"prompt", "count files"}}, true},
          {{{"title", "t"}}, false},
          {{{"prompt", "x"}, {"scope", "/srv/app"}}, false},
          {{{"prompt", "x"}, {"scope", {1}}}, false}}},
        {"task_list", {{json::object(), true}}},
        {"task_log",
         {{{{"task_id", "a1"}, {"tail_lines", 50}, {"include_result", true}, {"offset", -3}, {"limit", 10}}, true},
          {{{"task_id", "a1"}}, true},
          {json::object(), false},
          {{{"task_id", "a1"}, {"include_result", "yes"}}, false},
          {{{"task_id", "a1"}, {"offset", 1.5}}, false}}},
        {"task_kill", {{{{"task_id", "a1"}}, true}, {json::object(), false}, {{{"task_id", 7}}, false}}},
        {"task_wait",
         {{json::object(), true},
          {{{"task_id", "a1"}, {"timeout_seconds", 30}}, true},
          {{{"timeout_seconds", "30"}}, false},
          {{{"task_id", 1}}, false}}},
    };

    ASSERT_NO_FATAL_FAILURE(start());
    send(60, chat_message("hi"));
    ASSERT_TRUE(wait_event(63)) << log();
    const auto requests = main_requests();
    ASSERT_FALSE(requests.empty());
    const json body = json::parse(requests.front().body);
    ASSERT_TRUE(body.contains("tools")) << body.dump();
    json input = json::array();
    std::vector<std::string> names;
    for (const auto& t : body["tools"]) {
        const std::string name = t["function"]["name"];
        names.push_back(name);
        auto found = samples.find(name);
        ASSERT_NE(found, samples.end()) << "no sample arguments for the offered tool " << name;
        json args = json::array();
        for (const auto& s : found->second) args.push_back(s.args);
        input.push_back({{"name", name}, {"schema", t["function"]["parameters"]}, {"samples", args}});
    }
    ASSERT_FALSE(names.empty());
    const json verdict = node_oracle("schema_oracle.mjs", input);
    ASSERT_TRUE(verdict.is_object()) << "the schema oracle gave no answer";
    for (const auto& name : names) {
        const json& v = verdict[name];
        EXPECT_TRUE(v["error"].is_null()) << name << ": " << v["error"];
        const auto& expected = samples.at(name);
        ASSERT_EQ(v["valid"].size(), expected.size()) << name;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(v["valid"][i].get<bool>(), expected[i].valid) << name << " " << expected[i].args.dump();
        }
    }
}

TEST_F(AgentProcess, AProviderWithoutTokenLimitDoesNotOpenTheRound) {
    ASSERT_NO_FATAL_FAILURE(start(false));
    send(60, chat_message("hi"));
    EXPECT_TRUE(wait_log("[ai] chat error=code=40085")) << log();
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(events_of(60).empty());
    EXPECT_EQ(db("SELECT count(*) FROM ai_chat_item"), "0");
}

TEST_F(AgentProcess, AnOverLongMessageIsKeptAsATextFileAndShownByItsPath) {
    ASSERT_NO_FATAL_FAILURE(start());
    std::string exact(32768, 'a');
    std::string longer(32769, 'b');
    send(60, chat_message(exact));
    ASSERT_TRUE(wait_event(63)) << log();
    send(60, chat_message(longer));
    ASSERT_TRUE(wait_event(63, 2)) << log();
    auto users = events_of(65);
    ASSERT_EQ(users.size(), 2u);
    EXPECT_EQ(row_of(users[0])["context"]["message"], exact) << "a message of 32768 bytes stays inline";
    const std::string shown = row_of(users[1])["context"]["message"];
    const std::string prefix = "@[localpath:";
    ASSERT_EQ(shown.rfind(prefix, 0), 0u) << shown.substr(0, 200);
    const fs::path path = shown.substr(prefix.size(), shown.size() - prefix.size() - 1);
    EXPECT_EQ(path.parent_path(), data / "chat" / chat_id / "texts");
    EXPECT_EQ(path.extension(), ".txt");
    EXPECT_EQ(slurp(path), longer);
    EXPECT_EQ(db("SELECT count(*) FROM ai_chat_item WHERE type = 65 AND json_extract(context, '$.message') = '" +
                 shown + "'"),
              "1");
}

TEST_F(AgentProcess, AStreamedAnswerReachesTheRoomInOrderAndLandsInRowsMemoryAndLog) {
    ASSERT_NO_FATAL_FAILURE(start());
    send(60, chat_message("hi"));
    ASSERT_TRUE(wait_event(63)) << log();
    std::vector<int> order;
    std::vector<json> rows;
    for (const auto& e : events()) {
        const int type = e["type"];
        if (type == 90 || type == 97) continue;
        order.push_back(type);
        rows.push_back(row_of(e));
    }
    ASSERT_EQ(order, (std::vector<int>{60, 65, 76, 76, 66, 66, 71, 63})) << json(rows).dump(1);
    const std::string req_id = rows[0]["context"]["reqId"];
    EXPECT_EQ(rows[1]["context"], (json{{"message", "hi"}, {"origin", 0}, {"reqId", req_id}}));
    EXPECT_EQ(rows[2]["context"]["stage"], "routing");
    EXPECT_EQ(rows[3]["context"]["stage"], "thinking");
    EXPECT_EQ(rows[4]["context"]["delta"], "Hel");
    EXPECT_EQ(rows[5]["context"]["delta"], "lo");
    const json segment = rows[4]["pid"];
    ASSERT_TRUE(segment.is_string());
    EXPECT_EQ(rows[5]["pid"], segment);
    EXPECT_EQ(rows[6]["id"], segment);
    EXPECT_EQ(rows[6]["context"]["delta"], "Hello");
    EXPECT_EQ(rows[7]["context"], (json{{"reqId", req_id}}));

    const std::string user_item = rows[1]["id"];
    // The rows as the chat's listing gives them.
    auto listed = [&] {
        std::vector<int> types;
        auto page = json::parse(http_call(verb::get, "/ai_chat_item/select_by_chat_id/" + chat_id).body);
        for (const auto& r : page["data"]) types.push_back(r["type"]);
        return types;
    };
    EXPECT_TRUE(eventually([&] { return listed() == std::vector<int>{65, 71, 63}; })) << json(listed());
    EXPECT_FALSE(events_of(90).empty()) << "the chat's change reaches the room";
    // The trace line follows the memory write-back.
    ASSERT_TRUE(wait_log("[ai] req_id=" + req_id + " chat_id=" + chat_id + " provide=m end_state=done duration_ms="))
        << log();
    // What the data directory keeps, read once the program has ended.
    proc->signal(SIGTERM);
    ASSERT_TRUE(proc->wait(10s)) << proc->output();
    EXPECT_EQ(db("SELECT group_concat(type) FROM (SELECT type FROM ai_chat_item ORDER BY timestamp, rowid)"),
              "65,71,63");
    EXPECT_EQ(db("SELECT title FROM ai_chat WHERE id = '" + chat_id + "'"), "问候");
    const json memory = json::parse(db("SELECT messages FROM ai_chat_memory WHERE id = '" + chat_id + "'"));
    ASSERT_EQ(memory["turns"].size(), 1u) << memory;
    EXPECT_EQ(memory["turns"][0]["itemId"], user_item) << memory;
    const auto text = memory.dump();
    EXPECT_NE(text.find("hi"), std::string::npos);
    EXPECT_NE(text.find("Hello"), std::string::npos);
}

TEST_F(AgentProcess, MemoryCarriesTheConversationIntoTheNextRoundsAndAcrossARestart) {
    ASSERT_NO_FATAL_FAILURE(start());
    send(60, chat_message("hi"));
    ASSERT_TRUE(wait_event(63)) << log();
    keyed({streamed_answer({"second answer"})});
    send(60, chat_message("again"));
    ASSERT_TRUE(wait_event(63, 2)) << log();
    auto mains = main_requests();
    ASSERT_EQ(mains.size(), 2u);
    const auto& second = mains[1].body;
    auto hi = second.find("\"hi\"");
    auto hello = second.find("Hello");
    auto again = second.find("again");
    ASSERT_NE(hi, std::string::npos) << second;
    ASSERT_NE(hello, std::string::npos) << second;
    EXPECT_LT(hi, again);
    EXPECT_LT(hello, again);

    proc->signal(SIGTERM);
    ASSERT_TRUE(proc->wait(10s)) << proc->output();
    client.reset();
    proc = &launch();
    ASSERT_TRUE(ready(*proc)) << proc->output();
    client = std::make_unique<NodeClient>(18790);
    ASSERT_TRUE(client->wait([](const json& l) { return l.contains("connected"); }));
    send(64, {{"aiChatId", chat_id}});
    keyed({streamed_answer({"third"})});
    send(60, chat_message("third message"));
    ASSERT_TRUE(wait_event(63)) << log();
    mains = main_requests();
    ASSERT_EQ(mains.size(), 3u);
    const auto& third = mains[2].body;
    EXPECT_NE(third.find("\"hi\""), std::string::npos) << third;
    EXPECT_NE(third.find("Hello"), std::string::npos) << third;
    EXPECT_NE(third.find("second answer"), std::string::npos) << third;
}

TEST_F(AgentProcess, ACancelIsServedAtOnceAndTheRoundClosesCancelledWithItsPartInMemory) {
    Transcript slow = streamed_answer({"part one ", "never"});
    slow.pieces[1].delay_ms = 5000;
    ASSERT_NO_FATAL_FAILURE(start());
    keyed({slow});
    send(60, chat_message("slow please"));
    ASSERT_TRUE(wait_event(66)) << log();
    const std::string req_id = row_of(events_of(60).at(0))["context"]["reqId"];
    send(61, {{"reqId", req_id}});
    ASSERT_TRUE(wait_event(61, 1, 3s)) << "the cancel waited for the round";
    ASSERT_TRUE(wait_event(63)) << log();
    bool after_cancel = false;
    for (const auto& e : events()) {
        if (e["type"] == 61) after_cancel = true;
        if (after_cancel) EXPECT_NE(e["type"], 66) << "a delta after the cancel";
    }
    EXPECT_TRUE(wait_log("[ai] req_id=" + req_id + " chat_id=" + chat_id + " provide=m end_state=cancelled"))
        << log();
    // A second cancel of the closed request is a silent success.
    send(61, {{"reqId", req_id}});
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(events_of(61).size(), 1u);
    proc->signal(SIGTERM);
    ASSERT_TRUE(proc->wait(10s)) << proc->output();
    EXPECT_NE(db("SELECT messages FROM ai_chat_memory WHERE id = '" + chat_id + "'").find("part one"),
              std::string::npos)
        << "the partial run is kept in memory";
}

TEST_F(AgentProcess, OneRoundPerChatASecondMessageIsRefusedToTheRoom) {
    Transcript slow = streamed_answer({"a", "b"});
    slow.pieces[1].delay_ms = 1500;
    ASSERT_NO_FATAL_FAILURE(start());
    keyed({slow});
    send(60, chat_message("first"));
    ASSERT_TRUE(wait_event(66)) << log();
    send(60, chat_message("second"));
    ASSERT_TRUE(wait_event(64)) << log();
    const auto refused = row_of(events_of(64).at(0))["context"];
    EXPECT_EQ(refused["error"], "chat is running, message rejected: chat_id=" + chat_id);
    EXPECT_TRUE(refused["reqId"].is_string());
    ASSERT_TRUE(wait_event(63)) << log();
    EXPECT_EQ(events_of(60).size(), 1u);
    EXPECT_TRUE(wait_log("chat is running, message rejected: chat_id=" + chat_id));
    EXPECT_EQ(db("SELECT count(*) FROM ai_chat_item WHERE type = 64"), "0") << "the refusal is not stored";
}

// A main answer that stops for its length: the stream runner marks the round
// for an automatic "continue".
Transcript cut_answer(const std::string& text) {
    Transcript t;
    t.headers.emplace_back("content-type", "text/event-stream");
    t.pieces.push_back({completion_chunk({{"content", text}}), 0});
    t.pieces.push_back({completion_chunk(json::object(), "length"), 0});
    t.pieces.push_back({"data: [DONE]\n\n", 0});
    return t;
}

TEST_F(AgentProcess, AnAnswerCutForLengthContinuesAtMostThreeTimes) {
    ASSERT_NO_FATAL_FAILURE(start());
    keyed({cut_answer("one")});
    send(60, chat_message("long job"));
    ASSERT_TRUE(wait_event(63, 4, 30s)) << log();
    std::this_thread::sleep_for(500ms);
    auto users = events_of(65);
    ASSERT_EQ(users.size(), 4u) << log();
    EXPECT_EQ(row_of(users[0])["context"]["origin"], 0);
    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(row_of(users[i])["context"]["origin"], 6);
        EXPECT_EQ(row_of(users[i])["context"]["message"], "continue");
    }
    EXPECT_EQ(events_of(63).size(), 4u);
    EXPECT_TRUE(wait_log("[ai] 自动继续已达上限, 不再继续 chat_id=" + chat_id)) << log();
}

// A main answer that calls one tool.
Transcript tool_call_answer(const std::string& name, const json& args, const std::string& id = "call_1") {
    Transcript t;
    t.headers.emplace_back("content-type", "text/event-stream");
    json call = {{"index", 0}, {"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", args.dump()}}}};
    t.pieces.push_back({completion_chunk({{"tool_calls", json::array({call})}}), 0});
    t.pieces.push_back({completion_chunk(json::object(), "tool_calls"), 0});
    t.pieces.push_back({"data: [DONE]\n\n", 0});
    return t;
}

TEST_F(AgentProcess, AQuestionIsAnsweredOnceIntoARoundOfOriginOneAndASkipNeedsNoIdleChat) {
    const json questions = {{"questions",
                             json::array({{{"id", "q1"},
                                           {"prompt", "用哪个环境"},
                                           {"options", json::array({{{"id", "a"}, {"label", "测试"}},
                                                                    {{"id", "b"}, {"label", "生产"}}})}}})}};
    ASSERT_NO_FATAL_FAILURE(start());
    keyed({tool_call_answer("ask_user", questions), streamed_answer({"好的"})});
    send(60, chat_message("deploy it"));
    ASSERT_TRUE(wait_event(63)) << log();
    ASSERT_TRUE(wait_event(77)) << log();
    EXPECT_EQ(main_requests().size(), 1u) << "the round ends with the question";
    const json question = row_of(events_of(77).at(0));
    const std::string call_id = question["context"]["callId"];
    EXPECT_TRUE(eventually([&] { return db("SELECT count(*) FROM ai_chat_item WHERE type = 77") == "1"; }));

    json answer = {{"aiChatId", chat_id}, {"aiProvideId", provide}, {"callId", call_id}, {"skipped", false},
                   {"answers", json::array({{{"questionId", "q1"}, {"optionIds", json::array({"a"})}}})}};
    json bad_mode = answer;
    bad_mode["confirmMode"] = 5;
    send(67, bad_mode);
    EXPECT_TRUE(wait_log("[ai] dispatch_msg error=unknown confirm mode: 5")) << log();
    send(67, answer);
    ASSERT_TRUE(wait_event(82)) << log();
    EXPECT_EQ(row_of(events_of(82).at(0))["context"]["state"], "answered");
    ASSERT_TRUE(wait_event(63, 2)) << log();
    const auto users = events_of(65);
    ASSERT_EQ(users.size(), 2u);
    EXPECT_EQ(row_of(users[1])["context"]["origin"], 1);
    EXPECT_EQ(row_of(users[1])["context"]["message"], ToolAskUser::render_answer(velmora::json::Value(question["context"]["questions"]), {{"q1", {"a"}, std::nullopt}}));
    EXPECT_NE(row_of(users[1])["context"]["message"].get<std::string>().find("用哪个环境：测试"), std::string::npos);
    send(67, answer);
    EXPECT_TRUE(wait_log("question already settled: call_id=" + call_id + " state=answered")) << log();
    EXPECT_EQ(events_of(60).size(), 2u) << "the second answer starts no round";

    // A second question, skipped: no round starts.
    keyed({tool_call_answer("ask_user", questions, "call_2")});
    send(60, chat_message("ask again"));
    ASSERT_TRUE(wait_event(77, 2)) << log();
    ASSERT_TRUE(wait_event(63, 3)) << log();
    const std::string second = row_of(events_of(77).at(1))["context"]["callId"];
    json skip = answer;
    skip["callId"] = second;
    skip["skipped"] = true;
    skip["confirmMode"] = 7;  // not read for a skip
    send(67, skip);
    ASSERT_TRUE(wait_event(82, 2)) << log();
    EXPECT_EQ(row_of(events_of(82).at(1))["context"]["state"], "skipped");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(events_of(60).size(), 3u);
}

TEST_F(AgentProcess, AConfirmModeSwitchReachesTheChatsRunningRequestOnly) {
    Transcript slow = streamed_answer({"a", "b"});
    slow.pieces[1].delay_ms = 1500;
    ASSERT_NO_FATAL_FAILURE(start());
    send(66, {{"aiChatId", chat_id}, {"confirmMode", 1}});  // nothing runs: nothing to log
    keyed({slow});
    send(60, chat_message("work"));
    ASSERT_TRUE(wait_event(66)) << log();
    const std::string req_id = row_of(events_of(60).at(0))["context"]["reqId"];
    send(66, {{"aiChatId", chat_id}, {"confirmMode", 2}});
    send(66, {{"aiChatId", chat_id}, {"confirmMode", 2}});  // already in force: no second line
    ASSERT_TRUE(wait_event(63)) << log();
    EXPECT_EQ(log_count("[ai] 运行中切换审批档位 chat_id=" + chat_id + " mode=Silent req_ids=[\"" + req_id + "\"]"), 1u)
        << log();
    EXPECT_EQ(log_count("[ai] 运行中切换审批档位"), 1u);
}

// A 1x1 PNG.
constexpr const char* kPixel =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

TEST_F(AgentProcess, AttachedImagesAreStoredListedForTheModelAndInlinedOnlyForAVisionModel) {
    ASSERT_NO_FATAL_FAILURE(start());
    json msg = chat_message("看图");
    msg["images"] = json::array({{{"data", kPixel}, {"mediaType", "image/png"}},
                                 {{"data", kPixel}, {"mediaType", "image/JPEG"}},  // not accepted
                                 {{"data", kPixel}, {"mediaType", "image/jpg"}}});
    send(60, msg);
    ASSERT_TRUE(wait_event(63)) << log();
    auto body = main_requests().at(0).body;
    EXPECT_NE(body.find("[Attached Images]"), std::string::npos) << body;
    EXPECT_NE(body.find("用户随本条消息上传了 2 张图片，已保存为本地文件。需要了解图片内容时，用 image_read 工具按路径读取："),
              std::string::npos)
        << body;
    EXPECT_EQ(body.find("image_url"), std::string::npos) << "a model without vision sees no image";
    std::vector<fs::path> stored;
    for (const auto& e : fs::directory_iterator(data / "chat" / chat_id / "images")) stored.push_back(e.path());
    std::sort(stored.begin(), stored.end());
    ASSERT_EQ(stored.size(), 2u);
    std::set<std::string> exts;
    for (const auto& p : stored) exts.insert(p.extension().string());
    EXPECT_EQ(exts, (std::set<std::string>{".jpg", ".png"}));
    EXPECT_TRUE(wait_log("[ai] 丢弃不支持的图片类型 media_type=image/JPEG")) << log();

    // The same row able to see: the first images go inline and are marked.
    json row{{"provider", 0}, {"url", peer.url()}, {"model", "m"}, {"key", "sk-1"}, {"max_token", 100000},
             {"vision", true}};
    auto made = json::parse(http_call(verb::post, "/ai_provide/insert", row.dump()).body);
    ASSERT_EQ(made["code"], 200) << made;
    msg["aiProvideId"] = made["data"]["id"];
    send(60, msg);
    ASSERT_TRUE(wait_event(63, 2)) << log();
    body = main_requests().at(1).body;
    EXPECT_NE(body.find("其中前 2 张已直接附在本条消息中"), std::string::npos) << body;
    EXPECT_NE(body.find(" (已附在消息中)"), std::string::npos) << body;
    EXPECT_NE(body.find(std::string("data:image/png;base64,") + kPixel), std::string::npos) << body;
    EXPECT_TRUE(wait_log("[ai] 图片内联给视觉模型 path=")) << log();
}

TEST_F(AgentProcess, AToolCallWaitsForTheUsersAnswerThroughTheGate) {
    const json insert = {{"entity", "snippet"}, {"op", "insert"},
                         {"row", {{"name", "list"}, {"command", "ls -la"}, {"sort", 0}}}};
    ASSERT_NO_FATAL_FAILURE(start());
    // The conflict question of the n-th call, once it is asked.
    auto asked = [&](std::size_t n) -> json {
        if (!wait_event(62, n)) return nullptr;
        return row_of(events_of(62).at(n - 1));
    };
    auto answer_of = [&](std::size_t n) { return row_of(events_of(73).at(n - 1))["context"]; };

    // Allow: the row is written, the change announced, the model gets the result.
    keyed({tool_call_answer("entity_call", insert), streamed_answer({"inserted"})});
    send(60, chat_message("add a snippet"));
    json first = asked(1);
    ASSERT_FALSE(first.is_null()) << log();
    ASSERT_TRUE(wait_event(68)) << log();
    EXPECT_EQ(first["context"]["autoAllowed"], false);
    send(62, {{"code", 1}, {"callId", first["context"]["callId"]}});
    ASSERT_TRUE(wait_event(63)) << log();
    ASSERT_TRUE(wait_event(73)) << log();
    EXPECT_EQ(answer_of(1)["code"], 1);
    EXPECT_TRUE(client->wait([](const json& l) {
        return l.contains("msg") && l["msg"]["type"] == 105 && l["msg"]["session_id"] == "16";
    })) << "the snippet list is told to reload";
    bool finished = false;
    for (const auto& e : events_of(69)) finished = finished || row_of(e)["context"]["status"] == 2;
    EXPECT_TRUE(finished);
    auto mains = main_requests();
    ASSERT_EQ(mains.size(), 2u);
    EXPECT_NE(mains[1].body.find("tool"), std::string::npos);
    EXPECT_EQ(mains[1].body.find("tool denied"), std::string::npos) << mains[1].body;

    // Reject: nothing is written, the model reads the refusal.
    keyed({tool_call_answer("entity_call", insert), streamed_answer({"ok"})});
    send(60, chat_message("add another"));
    json second = asked(2);
    ASSERT_FALSE(second.is_null()) << log();
    send(62, {{"code", 2}, {"callId", second["context"]["callId"]}});
    ASSERT_TRUE(wait_event(63, 2)) << log();
    ASSERT_TRUE(wait_event(73, 2)) << log();
    EXPECT_EQ(answer_of(2)["code"], 2);
    mains = main_requests();
    ASSERT_EQ(mains.size(), 4u);
    EXPECT_NE(mains[3].body.find("tool denied: user rejected this operation"), std::string::npos) << mains[3].body;

    // AllowRemember: stored, and the same call of the next round is not asked.
    keyed({tool_call_answer("entity_call", insert), streamed_answer({"ok"})});
    send(60, chat_message("and remember"));
    json third = asked(3);
    ASSERT_FALSE(third.is_null()) << log();
    send(62, {{"code", 3}, {"callId", third["context"]["callId"]}});
    ASSERT_TRUE(wait_event(63, 3)) << log();
    keyed({tool_call_answer("entity_call", insert), streamed_answer({"ok"})});
    send(60, chat_message("once more"));
    ASSERT_TRUE(wait_event(63, 4)) << log();
    for (std::size_t i = 3; i < events_of(62).size(); ++i) {
        EXPECT_EQ(row_of(events_of(62)[i])["context"]["autoAllowed"], true) << "the remembered call is not asked";
    }

    proc->signal(SIGTERM);
    ASSERT_TRUE(proc->wait(10s)) << proc->output();
    EXPECT_EQ(db("SELECT count(*) FROM snippet WHERE command = 'ls -la'"), "3") << "allowed, remembered, auto-allowed";
    EXPECT_EQ(db("SELECT count(*) FROM command_allow"), "1");
}

TEST_F(AgentProcess, AnExitDuringARoundCancelsItWritesItsMemoryAndEnds) {
    Transcript slow = streamed_answer({"half way ", "never"});
    slow.pieces[1].delay_ms = 20000;
    ASSERT_NO_FATAL_FAILURE(start());
    keyed({slow});
    send(60, chat_message("long"));
    ASSERT_TRUE(wait_event(66)) << log();
    proc->signal(SIGTERM);
    ASSERT_TRUE(proc->wait(10s)) << proc->output();
    EXPECT_NE(log().find("[ai] 退出前取消 1 个进行中的对话并等待数据保存."), std::string::npos) << log();
    EXPECT_NE(log().find("[ai] 对话收尾完成."), std::string::npos) << log();
    EXPECT_NE(log().find("end_state=cancelled"), std::string::npos) << log();
    EXPECT_NE(db("SELECT messages FROM ai_chat_memory WHERE id = '" + chat_id + "'").find("half way"),
              std::string::npos);
    EXPECT_FALSE(events_of(61).empty()) << "the room heard the cancel";
}


// ---- sub-agents through the task tool

struct Call {
    std::string name;
    json args;
    std::string id;
};

// A main answer with several tool calls at once.
Transcript tool_calls_answer(const std::vector<Call>& calls) {
    Transcript t;
    t.headers.emplace_back("content-type", "text/event-stream");
    json list = json::array();
    int index = 0;
    for (const auto& [name, args, id] : calls) {
        list.push_back({{"index", index++}, {"id", id}, {"type", "function"},
                        {"function", {{"name", name}, {"arguments", args.dump()}}}});
    }
    t.pieces.push_back({completion_chunk({{"tool_calls", list}}), 0});
    t.pieces.push_back({completion_chunk(json::object(), "tool_calls"), 0});
    t.pieces.push_back({"data: [DONE]\n\n", 0});
    return t;
}

class TaskProcess : public AgentProcess {
protected:
    // A message's text: the content, or its text parts joined.
    static std::string text_of(const json& content) {
        if (content.is_string()) return content;
        std::string out;
        if (!content.is_array()) return out;
        for (const auto& part : content) {
            if (part.is_object() && part.contains("text") && part["text"].is_string()) out += part["text"].get<std::string>();
        }
        return out;
    }
    // The tool messages of a model request, by call id.
    static std::map<std::string, std::string> tool_results(const ModelPeer::Request& r) {
        std::map<std::string, std::string> out;
        const json body = json::parse(r.body);
        for (const auto& m : body["messages"]) {
            if (m.value("role", "") == "tool") out[m.value("tool_call_id", "")] = text_of(m["content"]);
        }
        return out;
    }
    // The last user message's text of a model request.
    static std::string last_user_text(const ModelPeer::Request& r) {
        std::string text;
        const json body = json::parse(r.body);
        for (const auto& m : body["messages"]) {
            if (m.value("role", "") == "user") text = text_of(m["content"]);
        }
        return text;
    }
    // The done events (69) of one call, in arrival order.
    std::vector<json> done_of(const std::string& call_id) {
        std::vector<json> out;
        for (const auto& e : events_of(69)) {
            if (row_of(e)["context"]["callId"] == call_id) out.push_back(row_of(e)["context"]);
        }
        return out;
    }
    std::string main_req() { return row_of(events_of(60).at(0))["context"]["reqId"]; }
    // The main agent's requests: its preamble, no task message (sub-agents share the preamble).
    std::vector<ModelPeer::Request> main_requests() {
        std::vector<ModelPeer::Request> out;
        for (auto& r : AgentProcess::main_requests()) {
            if (ModelPeer::user_text_of(r.body).find("[子任务]") == std::string::npos) out.push_back(r);
        }
        return out;
    }
    // The main request's own done event (nested requests have theirs too).
    bool wait_main_done(std::chrono::milliseconds limit) {
        return eventually(
            [&] {
                if (events_of(60).empty()) return false;
                const auto req = main_req();
                for (const auto& e : events_of(63)) {
                    if (row_of(e)["context"]["reqId"] == req) return true;
                }
                return false;
            },
            limit);
    }
    // The internal id of the task call whose prompt is given (from its card).
    std::string call_of(const std::string& prompt) {
        for (const auto& e : events_of(68)) {
            const auto& ctx = row_of(e)["context"];
            if (ctx["args"].is_object() && ctx["args"].value("prompt", "") == prompt) return ctx["callId"];
        }
        return "";
    }
};

TEST_F(TaskProcess, AForegroundSubagentAnswersTheCallAndLeavesNothingBehind) {
    const fs::path scope = data / "scope";
    fs::create_directories(scope);
    ASSERT_NO_FATAL_FAILURE(start());
    keyed({tool_call_answer("task", {{"title", "t"}, {"prompt", "count files"}, {"scope", {scope.string()}}}, "call_t"),
           tool_call_answer("task_list", json::object(), "call_l"), streamed_answer({"all done"})});
    peer.script_for_user("count files", {streamed_answer({"there are 3 files"})});
    send(60, chat_message("how many files?"));
    ASSERT_TRUE(wait_main_done(30s)) << log();

    const auto subs = peer.requests_for_user("count files");
    ASSERT_EQ(subs.size(), 1u) << log() << main_requests().back().body;
    const std::string task = last_user_text(subs[0]);
    EXPECT_TRUE(task.starts_with("[子任务]\n你是主助手派出的子任务代理")) << task;
    EXPECT_NE(task.find("[任务范围]\n只允许访问以下目录, 工具的 root / cwd / files.root 直接填这些绝对路径, 不要用相对路径, "
                        "也不要去范围外的目录:\n- " + scope.string() + "\n"),
              std::string::npos)
        << task;
    EXPECT_NE(task.find("[运行环境]\n操作系统 linux, 本机终端是 "), std::string::npos) << task;
    EXPECT_NE(task.find("用户的原始问题: how many files?\n"), std::string::npos) << task;
    EXPECT_TRUE(task.ends_with("[任务]\ncount files")) << task;
    EXPECT_NE(subs[0].body.find("[输出语言]"), std::string::npos) << "the sub-agent follows the output language";

    const auto mains = main_requests();
    ASSERT_EQ(mains.size(), 3u);
    EXPECT_EQ(tool_results(mains[1])["call_t"], "there are 3 files");
    EXPECT_EQ(tool_results(mains[2])["call_l"], "[task_list] no background tasks");

    // The card: one announcement before the sub-agent's own events, one done.
    const std::string req_id = main_req();
    auto opens = events_of(80);
    ASSERT_EQ(opens.size(), 1u);
    const json open = row_of(opens[0])["context"];
    EXPECT_EQ(open["reqId"], req_id);
    EXPECT_EQ(open["callId"], call_of("count files"));
    EXPECT_EQ(open["title"], "t");
    const std::string sub_req = open["subReqId"];
    bool announced = false, nested_seen = false;
    for (const auto& e : events()) {
        if (!row_of(e).is_object()) continue;
        const auto& ctx = row_of(e)["context"];
        if (e["type"] == 80) announced = true;
        if (ctx.is_object() && ctx.value("reqId", "") == sub_req) {
            EXPECT_TRUE(announced) << "a nested event before the announcement";
            EXPECT_EQ(ctx["parentReqId"], req_id) << e.dump();
            nested_seen = true;
        }
    }
    EXPECT_TRUE(nested_seen);
    const auto done = done_of(call_of("count files"));
    ASSERT_EQ(done.size(), 1u) << json(done).dump();
    EXPECT_EQ(done[0]["status"], 2);
    EXPECT_EQ(done[0]["toolId"], "task");
    EXPECT_TRUE(wait_log("[ai] 嵌套会话结束 req_id=" + sub_req + " chat_id=" + chat_id)) << log();
}

TEST_F(TaskProcess, ASubagentWithoutAReportIsAskedOnceMoreAndCannotDispatchTasks) {
    ASSERT_NO_FATAL_FAILURE(start());
    keyed({tool_call_answer("task", {{"prompt", "inspect things"}}, "call_t"), streamed_answer({"thanks"})});
    peer.script_for_user("inspect things", {tool_call_answer("task", {{"prompt", "deeper"}}, "sub_1"),
                                            streamed_answer({"   "}), streamed_answer({"final report"})});
    send(60, chat_message("inspect"));
    ASSERT_TRUE(wait_main_done(30s)) << log();
    const auto subs = peer.requests_for_user("inspect things");
    ASSERT_EQ(subs.size(), 3u) << "one follow-up, never a third run";
    EXPECT_EQ(tool_results(subs[1])["sub_1"],
              "the tool failed: a subagent cannot dispatch task; finish this part yourself and describe the rest in your "
              "report");
    EXPECT_EQ(last_user_text(subs[2]), "材料已经够了。不要再调用任何工具，直接输出最终报告。");
    EXPECT_EQ(tool_results(main_requests().at(1))["call_t"], "final report");
    EXPECT_EQ(log_count("[ai] 子代理最后一轮没有正文, 补问一次要报告 task_id="), 1u) << log();
}

TEST_F(TaskProcess, AFailingSubagentReportsItsTraceAndFailedStatus) {
    ASSERT_NO_FATAL_FAILURE(start());
    keyed({tool_calls_answer({{"task", {{"prompt", "traced job"}}, "call_a"}, {"task", {{"prompt", "silent job"}}, "call_b"}}),
           streamed_answer({"noted"})});
    peer.script_for_user("traced job", {tool_call_answer("task_list", json::object(), "sub_l"), failing_answer()});
    peer.script_for_user("silent job", {failing_answer()});
    send(60, chat_message("try it"));
    ASSERT_TRUE(wait_main_done(60s)) << log();
    const auto results = tool_results(main_requests().at(1));
    const std::string traced = results.at("call_a");
    EXPECT_TRUE(traced.starts_with("[task] subagent execution failed: ")) << traced;
    EXPECT_NE(traced.find(" trace lines before termination]\n→ task_list"), std::string::npos) << traced;
    EXPECT_TRUE(results.at("call_b").starts_with("[task] subagent execution failed: ")) << results.at("call_b");
    EXPECT_TRUE(results.at("call_b").ends_with("\n(no progress was produced)")) << results.at("call_b");
    for (const auto* prompt : {"traced job", "silent job"}) {
        const auto done = done_of(call_of(prompt));
        const auto* call = prompt;
        ASSERT_FALSE(done.empty()) << call;
        EXPECT_EQ(done.back()["status"], 4) << call;
    }
}

TEST_F(TaskProcess, ACancelledChatCancelsItsSubagentAndClosesTheNestedRequest) {
    ASSERT_NO_FATAL_FAILURE(start());
    keyed({tool_call_answer("task", {{"prompt", "slow job"}}, "call_t"), streamed_answer({"never"})});
    peer.script_for_user("slow job", {streamed_answer({"too late"}, 30000)});
    send(60, chat_message("go"));
    ASSERT_TRUE(wait_event(80, 1, 30s)) << log();
    const std::string sub_req = row_of(events_of(80).at(0))["context"]["subReqId"];
    ASSERT_TRUE(eventually([&] { return !peer.requests_for_user("slow job").empty(); }, 15s));
    send(61, {{"reqId", main_req()}});
    ASSERT_TRUE(wait_main_done(15s)) << log();
    // The nested request closes with its own cancel event.
    EXPECT_TRUE(eventually(
        [&] {
            for (const auto& e : events_of(61)) {
                if (row_of(e)["context"]["reqId"] == sub_req) return true;
            }
            return false;
        },
        15s))
        << json(events()).dump();
    EXPECT_TRUE(wait_log("[ai] 嵌套会话结束 req_id=" + sub_req)) << log();
    proc->signal(SIGTERM);
    ASSERT_TRUE(proc->wait(10s)) << proc->output();
    EXPECT_EQ(log_count("个后台任务"), 0u) << "the task ended with its request\n" << log();
}

TEST_F(TaskProcess, TheSlowerOfTwoGoesToTheBackgroundAndIsAwaitedThere) {
    ASSERT_NO_FATAL_FAILURE(start());
    keyed({tool_calls_answer({{"task", {{"prompt", "alpha job"}}, "call_a"}, {"task", {{"prompt", "beta job"}}, "call_b"}}),
           tool_call_answer("task_wait", json::object(), "call_w"), tool_call_answer("task_list", json::object(), "call_l"),
           streamed_answer({"both in"})});
    peer.script_for_user("alpha job", {streamed_answer({"alpha report"})});
    peer.script_for_user("beta job", {streamed_answer({"beta report"}, 40000)});
    send(60, chat_message("run both"));
    ASSERT_TRUE(wait_main_done(120s)) << log();

    const auto mains = main_requests();
    ASSERT_EQ(mains.size(), 4u) << log();
    const auto first = tool_results(mains[1]);
    EXPECT_EQ(first.at("call_a"), "alpha report");
    const std::string detached = first.at("call_b");
    EXPECT_TRUE(detached.starts_with("[task] 子任务已转后台继续跑")) << detached;
    EXPECT_NE(detached.find("类型=子代理 状态=running"), std::string::npos) << detached;
    EXPECT_NE(log().find("s reason=同批已有结果到手"), std::string::npos) << log();
    const std::string waited = tool_results(mains[2]).at("call_w");
    EXPECT_TRUE(waited.starts_with("[task_wait] 有任务结束了\n")) << waited;
    EXPECT_NE(waited.find("状态=done"), std::string::npos) << waited;
    const std::string listed = tool_results(mains[3]).at("call_l");
    EXPECT_TRUE(listed.starts_with("[task_list] 共 1 个, 其中 0 个还在跑\ntask_id=")) << listed;

    // B's card: in the background when the call returned, done at its end.
    const auto b = done_of(call_of("beta job"));
    ASSERT_EQ(b.size(), 2u) << json(b).dump();
    EXPECT_EQ(b[0]["status"], 1);
    EXPECT_EQ(b[1]["status"], 2);
    EXPECT_EQ(b[1]["result"], "beta report");
    EXPECT_EQ(done_of(call_of("alpha job")).back()["status"], 2);
}

TEST_F(TaskProcess, ACancelledCallStopsItsOwnSubagentAndAnExitCancelsTheBackground) {
    ASSERT_NO_FATAL_FAILURE(start());
    keyed({tool_calls_answer({{"task", {{"prompt", "quick job"}}, "call_a"},
                              {"task", {{"prompt", "long job one"}}, "call_b"},
                              {"task", {{"prompt", "long job two"}}, "call_c"},
                              {"task", {{"prompt", "doomed job"}}, "call_d"},
                              {"task", {{"prompt", "long job three"}}, "call_e"}}),
           streamed_answer({"leaving them running"})});
    peer.script_for_user("quick job", {streamed_answer({"quick report"}, 3000)});
    for (const auto* job : {"long job one", "long job two", "long job three", "doomed job"}) {
        peer.script_for_user(job, {streamed_answer({"late"}, 100000)});
    }
    send(60, chat_message("five at once"));
    ASSERT_TRUE(wait_event(80, 4, 30s)) << log();
    const std::string req_id = main_req();
    auto opened = [&](const std::string& call, const char* key) -> std::string {
        for (const auto& e : events_of(80)) {
            if (row_of(e)["context"]["callId"] == call) return row_of(e)["context"][key];
        }
        return "";
    };
    // One call cancelled from the chat while it waits: that sub-agent only.
    const std::string doomed = call_of("doomed job");
    const std::string run_id = opened(doomed, "runId");
    ASSERT_FALSE(run_id.empty()) << json(events_of(80)).dump();
    send(63, {{"reqId", req_id}, {"runId", run_id}, {"callId", doomed}});
    ASSERT_TRUE(wait_main_done(90s)) << log();

    const auto results = tool_results(main_requests().at(1));
    EXPECT_EQ(results.at("call_a"), "quick report");
    EXPECT_EQ(results.at("call_d"), "exit_code=cancelled");
    for (const auto* call : {"call_b", "call_c", "call_e"}) {
        EXPECT_TRUE(results.at(call).starts_with("[task] 子任务已转后台继续跑")) << call << ": " << results.at(call);
    }
    EXPECT_EQ(done_of(doomed).back()["status"], 5);
    EXPECT_EQ(done_of(call_of("long job one")).back()["status"], 1);

    // After the round, a cancel of a returned call reaches its task in the background.
    const std::string one = call_of("long job one");
    send(63, {{"reqId", req_id}, {"runId", run_id}, {"callId", one}});
    EXPECT_TRUE(wait_log("[ai] 嵌套会话结束 req_id=" + opened(one, "subReqId"), 30s)) << log();
    EXPECT_EQ(log().find("unknown tool cancel: req_id=" + req_id), std::string::npos) << log();

    // The other two run until the program exits.
    proc->signal(SIGTERM);
    ASSERT_TRUE(proc->wait(10s)) << proc->output();
    EXPECT_EQ(log_count("[ai] 退出前取消 2 个后台任务"), 1u) << log();
}

}  // namespace
}  // namespace velmora::test
