// The assistant through the real program: the program on a temporary data
// directory, a model row pointing at the scripted model peer, a new chat and
// a socket in its room that sends agent messages and reads the room's events.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/db/data_conn_factory.hpp"
#include "base/db_fixture.hpp"
#include "http_client.hpp"
#include "process_fixture.hpp"
#include "support/chat_stream.hpp"
#include "support/model_peer.hpp"
#include "support/node_client.hpp"

namespace velmora::test {

using boost::beast::http::verb;
using nlohmann::json;

inline constexpr const char* kRouterKey = "你是请求分类器";
inline constexpr const char* kMainKey = "你是 Velmora 主助手";
// The model check's answer (it has no preamble): not streamed.
inline constexpr const char* kCheckAnswer =
    R"({"id":"c1","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,"message":{"role":"assistant","content":"pong"},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})";

// The router's verdict: several steps, a title, a language.
inline Transcript router_answer(const std::string& title = "问候") {
    return streamed_answer({json{{"task_kind", "multi_step"},
                                 {"goal", nullptr},
                                 {"language", "中文"},
                                 {"title", title}}
                                .dump()});
}

// The payload row of an event: {"chat_id", "context", "id", "pid", "timestamp", "type"}.
inline const json& row_of(const json& event) { return event["payload"]; }

class AgentProcess : public ProcessTest {
protected:
    void SetUp() override {
        if (!NodeClient::available()) GTEST_SKIP() << "tests/peers/node_modules has no socket.io-client";
        peer.set_no_delay(true);
    }

    // The program up, a model row pointing at the peer and a new chat.
    void start(bool with_limit = true) {
        keyed({streamed_answer({"Hel", "lo"})});
        proc = &launch(launch_args, launch_binary);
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

    // The program stopped, `while_down` run, and the program started again
    // with a new socket in the chat's room.
    void relaunch(const std::function<void()>& while_down) {
        proc->signal(SIGTERM);
        ASSERT_TRUE(proc->wait(15s)) << proc->output();
        while_down();
        proc = &launch();
        ASSERT_TRUE(ready(*proc)) << proc->output();
        client = std::make_unique<NodeClient>(18790);
        ASSERT_TRUE(client->wait([](const json& l) { return l.contains("connected"); })) << "the client never connected";
        send(64, {{"aiChatId", chat_id}});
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
    // Scripts the main model's turns and sends one message in the silent mode,
    // waiting for the round to end.
    void run_silent(std::vector<Transcript> turns, const std::string& text, std::chrono::milliseconds limit) {
        keyed(std::move(turns));
        json message = chat_message(text);
        message["confirmMode"] = 2;
        // The chat's earlier rounds have ended already.
        const std::size_t ended = events_of(63).size();
        send(60, message);
        ASSERT_TRUE(wait_event(63, ended + 1, limit)) << log();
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
    // What `start` runs: the program itself, or a command that runs it.
    const char* launch_binary = VELMORA_BINARY;
    std::vector<std::string> launch_args;
    Proc* proc = nullptr;
    std::string provide;
    std::string chat_id;
    std::unique_ptr<NodeClient> client;
};

// A main answer that calls one tool.
inline Transcript tool_call_answer(const std::string& name, const json& args, const std::string& id = "call_1") {
    Transcript t;
    t.headers.emplace_back("content-type", "text/event-stream");
    json call = {{"index", 0}, {"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", args.dump()}}}};
    t.pieces.push_back({completion_chunk({{"tool_calls", json::array({call})}}), 0});
    t.pieces.push_back({completion_chunk(json::object(), "tool_calls"), 0});
    t.pieces.push_back({"data: [DONE]\n\n", 0});
    return t;
}

struct Call {
    std::string name;
    json args;
    std::string id;
};

// A main answer with several tool calls at once.
inline Transcript tool_calls_answer(const std::vector<Call>& calls) {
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

// The user messages of a recorded chat-completions request, in order.
inline std::vector<std::string> user_messages(const ModelPeer::Request& r) {
    std::vector<std::string> out;
    auto j = json::parse(r.body, nullptr, false);
    for (const auto& m : j["messages"]) {
        if (m.value("role", "") != "user") continue;
        out.push_back(m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump());
    }
    return out;
}

// A stream that sends one delta and then keeps the request open with blanks
// until the client goes away.
inline Transcript endless_answer() {
    Transcript t = streamed_answer({"working"});
    t.pieces.resize(1);
    t.endless = Transcript::Piece{completion_chunk({{"content", " "}}), 20};
    return t;
}

// The tool results of a model request by call id.
inline std::map<std::string, std::string> tool_results(const std::string& body) {
    std::map<std::string, std::string> out;
    auto request = json::parse(body, nullptr, false);
    if (!request.is_object()) return out;
    for (const auto& m : request["messages"]) {
        if (m.value("role", "") != "tool") continue;
        const auto& content = m["content"];
        std::string text;
        if (content.is_string()) text = content.get<std::string>();
        else
            for (const auto& part : content) text += part.value("text", "");
        out[m.value("tool_call_id", "")] = text;
    }
    return out;
}

}  // namespace velmora::test
