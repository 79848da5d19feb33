// Shared by the benchmarks that chat through the real program: the model
// peer's script for a chat round (the connection check, the router, the main
// agent) and the chat room's socket packets.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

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

}  // namespace velmora::bench
