// The assistant end to end through the real program: a socket in the chat's
// room sends agent messages (types 60-67), the scripted model peer answers
// the model check, the router and the main agent, and the rows, the memory
// and the log lines land in the data directory.
#include <nlohmann/json.hpp>

#include "base/db/data_conn_factory.hpp"
#include "base/db_fixture.hpp"
#include "http_client.hpp"
#include "process_fixture.hpp"
#include "support/chat_stream.hpp"
#include "support/model_peer.hpp"
#include "support/node_client.hpp"

namespace velmora::test {
namespace {

using boost::beast::http::verb;
using nlohmann::json;

constexpr const char* kRouterKey = "你是请求分类器";
constexpr const char* kMainKey = "你是 Velmora 主助手";
constexpr const char* kPingKey = R"("ping")";
// The model check's answer: not streamed.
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
    // The model check, the router and the main agent: `main` answers in order.
    void keyed(std::vector<Transcript> main, std::vector<Transcript> router = {}) {
        if (router.empty()) router.push_back(router_answer());
        peer.script_keyed({{kPingKey, {status_answer(200, kCheckAnswer)}},
                           {kRouterKey, std::move(router)},
                           {kMainKey, std::move(main)}});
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
    std::vector<ModelPeer::Request> main_requests() {
        std::vector<ModelPeer::Request> out;
        for (auto& r : peer.requests()) {
            if (r.body.find(kMainKey) != std::string::npos) out.push_back(r);
        }
        return out;
    }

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

}  // namespace
}  // namespace velmora::test
