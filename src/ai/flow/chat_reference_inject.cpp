/*
 * Turns the reference tokens in a user's text into messages for the model. Server tokens are
 * collected into a single message listing their tools, while prompt tokens are fetched from the
 * pool one at a time and converted message by message. The words after a prompt token become that
 * prompt's arguments. References that cannot be resolved, and content that cannot be shown as
 * text, throw instead of being skipped.
 */
#include "ai/flow/chat_reference_inject.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "ai/flow/ref_tokens.hpp"
#include "ai/mcp/mcp_client_pool.hpp"
#include "core/api/chat_records.hpp"
#include "core/error.hpp"
#include "core/json/codec_impl.hpp"
#include "core/utf8_util.hpp"

namespace velmora::chat_reference_inject {

using Json = nlohmann::json;
using kiln_core::Message;

namespace {

// The words of `text` split at runs of Unicode white space.
std::vector<std::string> words_of(std::string_view text) {
    std::vector<std::string> out;
    std::string word;
    for (std::size_t pos = 0; pos < text.size();) {
        const auto step = utf8_util::decode_at(text, pos);
        // A step of length zero still advances by one byte, otherwise the loop would not end.
        // Bytes that do not decode are kept as part of the word.
        const std::size_t len = step.len ? step.len : 1;
        if (step.valid && utf8_util::is_white_space(step.cp)) {
            if (!word.empty()) out.push_back(std::move(word));
            word.clear();
        } else {
            word.append(text.substr(pos, len));
        }
        pos += len;
    }
    if (!word.empty()) out.push_back(std::move(word));
    return out;
}

// Yields an empty string for a non-object, a missing key or a value that is not a string, so
// callers can compare the result without checking first.
std::string text_member(const Json& object, const char* key) {
    auto it = object.is_object() ? object.find(key) : object.end();
    return object.is_object() && it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::optional<std::string> build_referenced_mcp_servers_message(std::string_view text, const McpClientPool& pool) {
    std::vector<ReqRefMcpServer> entries;
    for (const auto& token : ref_tokens::parse_ref_tokens(text)) {
        if (token.kind != ReqRefKind::McpServer) continue;
        // A server referenced twice is listed once, at the place of its first token.
        const bool seen = std::any_of(entries.begin(), entries.end(),
                                      [&](const ReqRefMcpServer& e) { return e.server_id == token.id; });
        if (seen) continue;
        ReqRefMcpServer entry;
        entry.server_id = token.id;
        for (auto& tool : pool.list_tools()) {
            if (tool.server_id != token.id) continue;
            // The server's name is known only from its tools, so it is taken with the first one
            // that matches.
            if (entry.tools.empty()) entry.name = tool.server_name;
            entry.tools.push_back(std::move(tool.name));
        }
        if (entry.tools.empty()) throw Error("referenced mcp server is not connected or has no tools: " + token.id);
        entries.push_back(std::move(entry));
    }
    if (entries.empty()) return std::nullopt;
    return std::string(kServersHeader) + json::to_text(entries);
}

std::optional<Json> build_prompt_arguments(const entity::ai_mcp_server::McpPromptSnapshot& prompt,
                                           std::string_view tail) {
    if (tail.empty() || prompt.arguments.empty()) return std::nullopt;
    const auto words = words_of(tail);
    Json out = Json::object();
    // Pairs by position and stops at the shorter list: arguments a, b, c with the tail "x y" give
    // a=x and b=y, leaving c out. Words beyond the declared arguments are dropped, and a tail of
    // white space alone gives an empty object.
    for (std::size_t i = 0; i < prompt.arguments.size() && i < words.size(); ++i) {
        out[prompt.arguments[i].name] = words[i];
    }
    return out;
}

Message convert_prompt_message(const std::string& prompt_id, Json message) {
    // The conditional yields a temporary, whose life the reference extends to the end of the
    // function. A message without content gets null here, has an empty type and ends in the
    // unknown-type error.
    const Json& content = message.is_object() && message.contains("content") ? message["content"] : Json();
    const std::string type = text_member(content, "type");
    std::string text;
    if (type == "text") {
        text = text_member(content, "text");
    } else if (type == "resource") {
        // An embedded resource is accepted only when it has a text member; the error names its
        // uri, or nothing when there is none.
        const Json& resource = content.contains("resource") ? content["resource"] : Json();
        if (!resource.is_object() || !resource.contains("text")) {
            throw Error(fmt::format("mcp prompt {} returned a binary resource that is not supported: {}", prompt_id,
                                    text_member(resource, "uri")));
        }
        text = text_member(resource, "text");
    } else if (type == "image") {
        throw Error(fmt::format("mcp prompt {} returned an image message that is not supported", prompt_id));
    } else if (type == "resource_link") {
        throw Error(fmt::format("mcp prompt {} returned a resource link that is not supported: {}", prompt_id,
                                text_member(content, "uri")));
    } else {
        throw Error(fmt::format("mcp prompt {} returned a message of unknown content type: {}", prompt_id, type));
    }
    // Only the exact role "assistant" gives an assistant message; other or missing roles become
    // user messages.
    if (text_member(message, "role") == "assistant") {
        kiln_core::AssistantMessage out;
        out.content.push_back(kiln_core::AssistantContent::text(std::move(text)));
        return Message(std::move(out));
    }
    return Message::user(text);
}

boost::asio::awaitable<std::vector<Message>> build_referenced_prompt_messages(std::string text,
                                                                             const McpClientPool& pool) {
    std::vector<Message> out;
    const auto tokens = ref_tokens::parse_ref_tokens(text);
    for (const auto& token : tokens) {
        if (token.kind != ReqRefKind::McpPrompt) continue;
        // Splits at the first slash, so a prompt name may itself contain slashes: "s1/a/b" gives
        // server s1 and name a/b.
        const auto slash = token.id.find('/');
        if (slash == std::string::npos) throw Error("referenced mcp prompt id must be server_id/name: " + token.id);
        std::string server_id = token.id.substr(0, slash);
        std::string name = token.id.substr(slash + 1);
        const auto prompt = pool.find_prompt(server_id, name);
        // The arguments are resolved from the position just past the token, and must be built
        // before server_id and name are moved into the request.
        auto arguments = build_prompt_arguments(prompt, ref_tokens::resolve_token_tail(text, token.end));
        Json result = co_await pool.get_prompt(std::move(server_id), std::move(name), std::move(arguments));
        // A result object without messages gets a null member here, and looping over null adds
        // nothing.
        for (auto& m : result["messages"]) out.push_back(convert_prompt_message(token.id, std::move(m)));
    }
    co_return out;
}

}  // namespace velmora::chat_reference_inject
