// Whole (not streamed) chat-completions answers of the scripted model peer:
// a text, or one tool call.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "support/chat_stream.hpp"
#include "support/model_peer.hpp"

namespace velmora::test {

// Wraps one assistant message in a complete chat completion body and hands it over as a status 200
// answer; the text and tool call helpers differ only in the message and finish reason they pass.
inline Transcript unary_answer(const nlohmann::json& message, const char* finish = "stop") {
    nlohmann::json body = {{"id", "c1"},
                           {"object", "chat.completion"},
                           {"created", 1},
                           {"model", "m"},
                           {"choices", nlohmann::json::array({{{"index", 0}, {"message", message}, {"finish_reason", finish}}})},
                           {"usage", {{"prompt_tokens", 1}, {"completion_tokens", 1}, {"total_tokens", 2}}}};
    return status_answer(200, body.dump());
}
inline Transcript unary_text(const std::string& text) { return unary_answer({{"role", "assistant"}, {"content", text}}); }
inline Transcript unary_call(const std::string& name, const nlohmann::json& args) {
    // The arguments travel as a string of JSON, not as a nested object, hence the inner dump.
    nlohmann::json call = {{"id", "call_1"}, {"type", "function"}, {"function", {{"name", name}, {"arguments", args.dump()}}}};
    // The default reason "stop" would contradict a message that carries a call.
    return unary_answer({{"role", "assistant"}, {"content", nullptr}, {"tool_calls", nlohmann::json::array({call})}},
                        "tool_calls");
}

}  // namespace velmora::test
