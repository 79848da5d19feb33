// Shared by the benchmarks that chat through the real program: the model
// peer's script for a chat round (the connection check, the router, the main
// agent), the program's provider and chats, the chat room's socket packets,
// and the round's two completions read without the program.
#pragma once

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/provide/provide_factory.hpp"
#include "core/temp_dir.hpp"
#include "kiln/agent/drive.hpp"
#include "program_http.hpp"
#include "program_run.hpp"
#include "socket_bench.hpp"
#include "support/chat_stream.hpp"
#include "support/model_peer.hpp"

namespace velmora::bench {

inline constexpr const char* kRouterKey = "你是请求分类器";
inline constexpr const char* kMainKey = "你是 Velmora 主助手";
inline const std::string kCheck =
    R"({"id":"c1","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,"message":{"role":"assistant","content":"pong"},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})";

inline test::Transcript router_answer(int delay_ms) {
    return test::streamed_answer({nlohmann::json{{"task_kind", "multi_step"}, {"goal", nullptr}, {"language", "中文"},
                                                 {"title", "t"}}
                                      .dump()},
                                 delay_ms);
}

// The check, the router and a main answer "Hello" in two pieces.
inline void script_chat(test::ModelPeer& peer, int delay_ms) {
    peer.script({test::status_answer(200, kCheck)});
    peer.script_for(kRouterKey, {router_answer(delay_ms)});
    peer.script_for(kMainKey, {test::streamed_answer({"Hel", "lo"}, delay_ms)});
}

// A main answer that calls one tool.
inline test::Transcript tool_call_answer(const std::string& name, const nlohmann::json& args,
                                        const std::string& id = "call_1") {
    test::Transcript t;
    t.headers.emplace_back("content-type", "text/event-stream");
    nlohmann::json call = {
        {"index", 0}, {"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", args.dump()}}}};
    t.pieces.push_back({test::completion_chunk({{"tool_calls", nlohmann::json::array({call})}}), 0});
    t.pieces.push_back({test::completion_chunk(nlohmann::json::object(), "tool_calls"), 0});
    t.pieces.push_back({"data: [DONE]\n\n", 0});
    return t;
}

// The message's type when the packet is an event "msg" of a chat's room.
inline int event_type(std::string_view packet) {
    if (packet.rfind("42", 0) != 0) return -1;
    auto j = nlohmann::json::parse(packet.substr(2), nullptr, false);
    if (!j.is_array() || j.size() < 2 || !j[1].is_object()) return -1;
    return j[1].value("type", -1);
}

inline std::string agent_packet(int type, const nlohmann::json& data) {
    return "42" +
           nlohmann::json::array({"msg", {{"type", type}, {"session_id", ""}, {"payload", {{"data", data}}}}}).dump();
}

// Reads until `count` events of `type` have arrived.
inline void read_until(SocketClient& client, int type, int count) {
    int seen = 0;
    while (seen < count) {
        if (event_type(client.read_view()) == type) ++seen;
    }
}

// The running program with a provider row for the peer.
struct ChatProgram {
    ProgramHttp http;
    std::string provide;

    explicit ChatProgram(const std::string& peer_url) {
        nlohmann::json row{{"provider", 0}, {"url", peer_url}, {"model", "m"}, {"key", "sk-1"}, {"max_token", 100000}};
        provide = nlohmann::json::parse(http.post("/ai_provide/insert", row.dump()))["data"]["id"];
    }
    std::string new_chat() {
        auto made = nlohmann::json::parse(
            http.post("/ai_chat/insert", R"({"id":"","sort":0,"title":"","timestamp":0,"type":1})"));
        return made["data"]["id"];
    }
    nlohmann::json message(const std::string& chat, const std::string& text) const {
        return {{"message", text}, {"aiChatId", chat}, {"aiProvideId", provide}};
    }
};

// The program started on a data directory of its own and ready, with a
// provider row for the peer and a socket in its channel past the connect
// ack. A program that does not start ends the benchmark.
struct ChatBench {
    Run run;
    ChatProgram program;
    SocketClient client;

    ChatBench(const std::filesystem::path& data, const std::string& peer_url)
        : run(ready(data)), program(peer_url), client(ProgramHttp::kPort) {
        client.read();  // connect ack
    }
    static Run ready(const std::filesystem::path& data) {
        auto run = start(data);
        if (!wait_ready(run.out)) {
            std::fprintf(stderr, "the program did not start\n");
            std::exit(1);
        }
        drain_output(run);
        return run;
    }
};

// A lean client outside the program: libcurl's easy interface on one
// kept-alive connection, sending requests as captured at the peer (their
// target, headers and body) and reading each streamed answer as a client
// must, every event's JSON parsed for its text. The anchor beside the
// program's rounds.
class LeanHttpClient {
public:
    explicit LeanHttpClient(std::string url) : url_(std::move(url)), easy_(curl_easy_init()) {
        if (!easy_) throw std::runtime_error("lean client: no curl handle");
        curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy_, CURLOPT_TCP_NODELAY, 1L);
        curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &on_body);
        curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    }
    ~LeanHttpClient() {
        curl_easy_cleanup(easy_);
        curl_slist_free_all(headers_);
    }
    LeanHttpClient(const LeanHttpClient&) = delete;
    LeanHttpClient& operator=(const LeanHttpClient&) = delete;

    // Sends `r` as it was sent and reads its answer to the end; the streamed
    // text it carried.
    std::string exchange(const test::ModelPeer::Request& r) {
        curl_slist_free_all(headers_);
        headers_ = nullptr;
        for (const auto& [k, v] : r.headers) {
            if (same(k, "host") || same(k, "content-length")) continue;  // curl writes its own
            headers_ = curl_slist_append(headers_, (k + ": " + v).c_str());
        }
        headers_ = curl_slist_append(headers_, "Expect:");
        curl_easy_setopt(easy_, CURLOPT_URL, (url_ + r.target).c_str());
        curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, r.body.data());
        pending_.clear();
        text_.clear();
        if (const CURLcode rc = curl_easy_perform(easy_); rc != CURLE_OK) {
            throw std::runtime_error(std::string("lean client: ") + curl_easy_strerror(rc));
        }
        return text_;
    }

private:
    static bool same(const std::string& a, std::string_view b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   return std::tolower(static_cast<unsigned char>(x)) == y;
               });
    }
    // Each whole "data:" line of the event stream, its JSON parsed.
    static size_t on_body(char* data, size_t size, size_t n, void* user) {
        auto& self = *static_cast<LeanHttpClient*>(user);
        self.pending_.append(data, size * n);
        std::size_t from = 0, end;
        while ((end = self.pending_.find('\n', from)) != std::string::npos) {
            std::string_view line(self.pending_.data() + from, end - from);
            from = end + 1;
            if (!line.starts_with("data: ") || line == "data: [DONE]") continue;
            const auto j = nlohmann::json::parse(line.substr(6), nullptr, false);
            if (!j.is_object() || !j.contains("choices") || j["choices"].empty()) continue;
            const auto& delta = j["choices"][0].value("delta", nlohmann::json::object());
            if (delta.contains("content") && delta["content"].is_string()) {
                self.text_ += delta["content"].get<std::string>();
            }
        }
        self.pending_.erase(0, from);
        return size * n;
    }

    std::string url_;
    CURL* easy_;
    curl_slist* headers_ = nullptr;
    std::string pending_, text_;
};

// The round's router and main agents for the peer, as the provider row makes
// them, each with a bare preamble and the prompt "hi"; or made to send the
// request bodies a round sent (see `from_body`).
struct RoundAgents {
    struct Completion {
        kiln_agent::Agent agent;
        std::vector<kiln_core::Message> history;
        kiln_core::Message prompt = kiln_core::Message::user("hi");
    };
    Completion router, main;

    static entity::ai_provide::Model row(const std::string& url) {
        entity::ai_provide::Model r;
        r.url = url;
        r.model = "m";
        r.key = "sk-1";
        r.provider = 0;
        return r;
    }
    explicit RoundAgents(const std::string& url)
        : router{ProvideFactory::finish_agent(row(url), kRouterKey, {}, std::nullopt, nlohmann::json::object())},
          main{ProvideFactory::finish_agent(row(url), kMainKey, {}, std::nullopt, nlohmann::json::object())} {}
    RoundAgents(Completion r, Completion m) : router(std::move(r)), main(std::move(m)) {}

    // The completion that sends a chat-completions body as captured at the
    // peer: its system text as the preamble, the messages after it as
    // history up to the last one, which is the prompt, and its tools offered
    // (never run). Only text messages are read.
    static Completion from_body(const std::string& url, const std::string& body) {
        const auto j = nlohmann::json::parse(body);
        auto text_of = [](const nlohmann::json& content) {
            if (content.is_string()) return content.get<std::string>();
            std::string out;
            for (const auto& part : content) out += part.value("text", "");
            return out;
        };
        std::string preamble;
        std::vector<kiln_core::Message> messages;
        for (const auto& m : j.at("messages")) {
            if (m.value("role", "") == "system") preamble += text_of(m.at("content"));
            else messages.push_back(kiln_core::Message::user(text_of(m.at("content"))));
        }
        std::vector<kiln_agent::DynamicTool> tools;
        for (const auto& t : j.value("tools", nlohmann::json::array())) {
            const auto& f = t.at("function");
            tools.emplace_back(f.value("name", ""), f.value("description", ""), json::Value(f.value("parameters", nlohmann::json::object())),
                               [](json::Value, kiln_agent::ToolContext&) -> boost::asio::awaitable<kiln_agent::ToolOutcome> {
                                   co_return kiln_agent::ToolOutcome::success(kiln_core::ToolOutput::text(""));
                               });
        }
        Completion c{ProvideFactory::finish_agent(row(url), preamble, std::move(tools), std::nullopt,
                                                  nlohmann::json::object())};
        c.prompt = std::move(messages.back());
        messages.pop_back();
        c.history = std::move(messages);
        return c;
    }

    // Router, then main, each through `StreamingPromptRequest` read to its end
    // alone; `on_item` sees every item of both.
    template <class F>
    boost::asio::awaitable<void> consume(F on_item) const {
        for (const auto* c : {&router, &main}) {
            auto runner = kiln_agent::AgentRunner::from_agent(c->agent, c->prompt);
            if (!c->history.empty()) runner.history(c->history);
            auto s = co_await kiln_agent::StreamingPromptRequest(std::move(runner)).send();
            while (auto item = co_await s->next()) on_item(*item);
        }
    }
};

// A chat round whose `shell_exec` runs `command` with two paths as its last
// arguments: it makes the first once it runs and ends once the second is
// there. Made once the first is there; `end` ends it and waits for the round.
struct ShellRound {
    ShellRound(ChatBench& run, test::ModelPeer& peer, const std::filesystem::path& dir, const std::string& name,
               const std::string& command)
        : up(dir / (name + ".up")), done(dir / (name + ".done")), run(run) {
        const std::string line = command + " '" + up.string() + "' '" + done.string() + "'";
        peer.script({test::status_answer(200, kCheck)});
        peer.script_for(kRouterKey, {router_answer(0)});
        peer.script_for(kMainKey, {tool_call_answer("shell_exec", {{"command", line}, {"title", "t"}}),
                                   test::streamed_answer({"done"})});
        chat = run.program.new_chat();
        run.client.write(agent_packet(64, {{"aiChatId", chat}}));
        auto message = run.program.message(chat, "go");
        message["confirmMode"] = 2;
        run.client.write(agent_packet(60, message));
        while (!std::filesystem::exists(up)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    void end() {
        { std::ofstream{done}; }
        read_until(run.client, 63, 1);
        run.client.write(agent_packet(65, {{"aiChatId", chat}}));
    }
    std::filesystem::path up, done;
    ChatBench& run;
    std::string chat;
};

// The program with a provider row for a scripted peer that answers at once,
// on a data folder of a temporary folder of its own: for the benchmarks that
// run the assistant's commands beside other connections.
struct PeerBench {
    test::TempDir tmp;
    test::ModelPeer peer;
    ChatBench run;
    PeerBench() : run((prepare(peer), tmp.path() / "data"), peer.url()) {}
    ShellRound shell(const std::string& name, const std::string& command) {
        return ShellRound(run, peer, tmp.path(), name, command);
    }

private:
    static int prepare(test::ModelPeer& p) {
        p.set_no_delay(true);
        script_chat(p, 0);
        return 0;
    }
};

// A command for `ShellRound` that does nothing but wait.
inline const std::string kShellWaits = "sh -c 'touch \"$1\"; while [ ! -e \"$2\" ]; do sleep 0.05; done' sh";

}  // namespace velmora::bench
