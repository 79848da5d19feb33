// Small builders of message histories for the context-memory tests.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "kiln/core/completion/message.hpp"

namespace velmora::memtest {

using kiln_core::AssistantContent;
using kiln_core::Message;
using Messages = std::vector<Message>;

inline Message user(std::string text) { return Message::user(text); }
inline Message assistant(std::string text) { return kiln_core::AssistantMessage{std::nullopt, {AssistantContent::text(std::move(text))}}; }

inline kiln_core::ToolResult result_part(const std::string& id, std::vector<kiln_core::ToolResultContent> content) {
    kiln_core::ToolResult r;
    // Both ids are made from the same string that calls() uses, and this is what pairs a result
    // with its call. The tool name is a fixed "tool" and need not match the name in the call.
    r.call = kiln_core::ToolCallId::from(id);
    r.provider = kiln_core::ProviderCallId::from_wire(id, std::nullopt);
    r.name = "tool";
    r.content = std::move(content);
    return r;
}
inline kiln_core::ToolResult text_result(const std::string& id, std::string text) {
    return result_part(id, {kiln_core::ToolResultContent::text(std::move(text))});
}
// One user message answering the calls, in order.
inline Message results(std::vector<kiln_core::ToolResult> parts) {
    kiln_core::UserMessage u;
    // The parts are moved out of the by-value parameter, and their order becomes the order of the
    // results in the message.
    for (auto& p : parts) u.content.emplace_back(std::move(p));
    return u;
}
inline Message result(const std::string& id, std::string text = "ok") { return results({text_result(id, std::move(text))}); }
// An assistant message calling each id with `name` and `{"n": id}`.
inline Message calls(std::vector<std::string> ids, std::string name = "shell_exec", std::optional<std::string> text = {}) {
    kiln_core::AssistantMessage a;
    // The text, if given, goes in front of the calls. Each call also carries its id as an
    // argument, so two calls of the same tool can be told apart in a transcript, as in "ls n=a"
    // and "ls n=b".
    if (text) a.content.push_back(AssistantContent::text(*text));
    for (const auto& id : ids) a.content.push_back(AssistantContent::tool_call(id, name, nlohmann::json{{"n", id}}));
    return a;
}
inline kiln_core::Image image() {
    kiln_core::Image i;
    // 4000 letters stand in for image data, so an image that leaked into a text or was counted by
    // its length would be noticed.
    i.data = kiln_core::DocumentSourceKind::base64(std::string(4000, 'A'));
    i.media_type = kiln_core::ImageMediaType::PNG;
    return i;
}
// The tests compare messages through their JSON text, so a failed check prints readable content;
// anything to_text leaves out is not compared.
inline std::string dump(const Message& m) { return ::velmora::json::to_text(m); }
// One entry per message instead of one joined text, so a mismatch shows which position differs and
// a wrong number of messages fails too.
inline std::vector<std::string> dump(const Messages& ms) {
    std::vector<std::string> out;
    for (const auto& m : ms) out.push_back(dump(m));
    return out;
}

}  // namespace velmora::memtest
