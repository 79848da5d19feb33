/*
 * Turns a provider-neutral completion request into the JSON text of an Ollama chat body.
 * request_body takes the history, fills in missing tool names, converts every message into wire
 * objects and then adds tools, format and options. The names must be filled in before the
 * conversion, because a tool message on the wire carries a tool name and no call id. Content that
 * cannot be expressed raises MessageError in the converters and leaves request_body as
 * CompletionError. The body is ordered JSON, so its fields appear in the order they are assigned,
 * while nested free-form values are sorted.
 */
#include "kiln/core/providers/ollama/request.hpp"

#include <map>
#include <nlohmann/json.hpp>

#include "kiln/core/telemetry/log.hpp"

namespace velmora::kiln_core::providers {

// Works in two passes: the first collects names from the whole history, the second fills in
// results, so a result is matched even if it stands before its call. A call "c1" to "add" gives an
// unnamed result for "c1" the name "add".
void resolve_empty_tool_result_names(std::vector<Message>& messages) {
    std::map<std::string, std::string, std::less<>> names;
    for (const auto& m : messages) {
        const auto* a = std::get_if<AssistantMessage>(&m);
        if (!a) continue;
        for (const auto& c : a->content) {
            const auto* call = std::get_if<ToolCall>(&c);
            if (!call) continue;
            // If two calls share an id, the later one overwrites the earlier name.
            names[call->id.str()] = call->function.name;
            if (call->provider) names[call->provider->call_id] = call->function.name;
        }
    }
    if (names.empty()) return;
    for (auto& m : messages) {
        auto* u = std::get_if<UserMessage>(&m);
        if (!u) continue;
        for (auto& c : u->content) {
            auto* r = std::get_if<ToolResult>(&c);
            // A name that is already set is kept, even if the call it belongs to says otherwise.
            if (!r || !r->name.empty()) continue;
            auto it = names.find(r->call.str());
            // The provider's id is tried only after the neutral id misses. A result that matches
            // neither keeps its empty name.
            if (it == names.end() && r->provider) it = names.find(r->provider->call_id);
            if (it != names.end()) r->name = it->second;
        }
    }
}

namespace ollama {
namespace {

using ojson = nlohmann::ordered_json;
using njson = nlohmann::json;

// Empty parts still get their separators: "a", "" and "b" joined with a space give two spaces
// between a and b. An empty list gives an empty string.
std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

// Sorted keys at every depth, as values are written.
ojson sorted(const Value& v) { return ojson::parse(v.dump()); }

// Collapses a run of user parts into one message. Text and documents share one content string in
// their order, while images go to a separate array, so their position relative to the text is not
// kept.
ojson user_message_from_content(const std::vector<const UserContent*>& parts) {
    using K = DocumentSourceKind::Kind;
    std::vector<std::string> texts;
    std::vector<std::string> images;
    for (const UserContent* p : parts) {
        if (const auto* t = std::get_if<Text>(p)) {
            texts.push_back(t->text);
        } else if (const auto* img = std::get_if<Image>(p)) {
            if (img->data.kind != K::Base64) throw MessageError("Ollama images must be base64 encoded data");
            images.push_back(img->data.text);
        } else if (const auto* d = std::get_if<Document>(p)) {
            if (d->data.kind != K::Base64 && d->data.kind != K::String) {
                throw MessageError("Ollama documents must be string or base64 encoded data");
            }
            // The stored text goes out unchanged for both accepted kinds; nothing is decoded here.
            texts.push_back(d->data.text);
        } else if (std::holds_alternative<Audio>(*p)) {
            throw MessageError("Ollama does not support audio user content");
        } else {
            throw MessageError("Ollama does not support video user content");
        }
    }
    ojson m;
    m["role"] = "user";
    m["content"] = joined(texts, " ");
    if (!images.empty()) m["images"] = images;
    return m;
}

// One neutral message can become several wire messages, because a tool result needs a message of
// its own. User content of text, result, text gives the roles user, tool, user in that order.
std::vector<ojson> messages_from(const Message& message) {
    std::vector<ojson> out;
    if (const auto* s = std::get_if<SystemMessage>(&message)) {
        out.push_back(ojson{{"role", "system"}, {"content", s->content}});
        return out;
    }
    if (const auto* u = std::get_if<UserMessage>(&message)) {
        // Holds pointers into the content of message, so they must be used up before this function
        // returns.
        std::vector<const UserContent*> pending;
        for (const auto& c : u->content) {
            if (const auto* r = std::get_if<ToolResult>(&c)) {
                // Parts collected so far are flushed first to keep them ahead of the result. The
                // exchange leaves pending empty, so that they are not sent again later.
                if (!pending.empty()) out.push_back(user_message_from_content(std::exchange(pending, {})));
                std::vector<std::string> texts;
                for (const auto& part : r->content) {
                    if (const auto* t = std::get_if<Text>(&part)) texts.push_back(t->text);
                    else if (const auto* j = std::get_if<ToolResultJson>(&part)) texts.push_back(j->value.dump());
                    else throw MessageError("Ollama does not support images in tool results");
                }
                out.push_back(ojson{{"role", "tool"}, {"tool_name", r->name}, {"content", joined(texts, "\n")}});
            } else {
                pending.push_back(&c);
            }
        }
        if (!pending.empty()) out.push_back(user_message_from_content(pending));
        return out;
    }
    const auto& a = std::get<AssistantMessage>(message);
    std::vector<std::string> texts;
    std::optional<std::string> thinking;
    ojson calls = ojson::array();
    for (const auto& c : a.content) {
        if (const auto* t = std::get_if<Text>(&c)) {
            texts.push_back(t->text);
        } else if (const auto* call = std::get_if<ToolCall>(&c)) {
            calls.push_back(ojson{{"type", "function"},
                                  {"function", {{"name", call->function.name}, {"arguments", sorted(call->function.arguments)}}}});
        } else if (const auto* r = std::get_if<Reasoning>(&c)) {
            std::string text = r->display_text();
            // The last reasoning item with visible text wins; an empty one does not clear what an
            // earlier one set.
            if (!text.empty()) thinking = std::move(text);
        } else {
            throw MessageError("Ollama currently doesn't support images.");
        }
    }
    ojson m;
    m["role"] = "assistant";
    m["content"] = joined(texts, " ");
    if (thinking) m["thinking"] = *thinking;
    // Unlike thinking, this field is written even when there are no calls, as an empty array.
    m["tool_calls"] = std::move(calls);
    out.push_back(std::move(m));
    return out;
}

}  // namespace

std::string request_body(const std::string& model, const kiln_core::CompletionRequest& request, bool stream) {
    std::vector<Message> history = request.chat_history_with_documents();
    // The choice is only warned about; it neither fails the request nor reaches the body.
    if (request.tool_choice) {
        log::event(log::Level::Warn, "kiln_core::providers::ollama", "WARNING: `tool_choice` not supported for Ollama");
    }
    resolve_empty_tool_result_names(history);
    ojson messages = ojson::array();
    // The preamble goes in ahead of the history so that it is the first message.
    if (request.preamble) messages.push_back(ojson{{"role", "system"}, {"content", *request.preamble}});
    try {
        for (const auto& m : history) {
            for (auto& o : messages_from(m)) messages.push_back(std::move(o));
        }
    } catch (const MessageError& e) {
        throw CompletionError::from_message_error(e);
    }
    // Collects the typed settings first and the caller's extra parameters afterwards, so an extra
    // of the same name wins: temperature 0.2 with an extra "temperature" of 0.7 sends 0.7.
    njson options = njson::object();
    if (request.temperature) options["temperature"] = *request.temperature;
    if (request.max_tokens) options["num_predict"] = *request.max_tokens;
    std::optional<ojson> think;
    std::optional<std::string> keep_alive;
    if (request.additional_params && !request.additional_params->is_null() && request.additional_params->raw().is_object()) {
        // A working copy, because think and keep_alive are erased from it: they belong at the top
        // level of the body and must not be repeated under options.
        njson extra = request.additional_params->raw();
        if (auto t = extra.find("think"); t != extra.end()) {
            if (t->is_boolean()) {
                think = t->get<bool>();
            } else if (t->is_string()) {
                std::string level = t->get<std::string>();
                // Levels match in any letter case and are sent in lower case, so "HIGH" goes out
                // as "high". The cast keeps negative char values out of tolower, where they would
                // be undefined behaviour.
                for (auto& ch : level) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                if (level != "low" && level != "medium" && level != "high" && level != "max") {
                    throw CompletionError::request("`think` must be a 'low', 'medium', 'high', 'max' or bool");
                }
                think = level;
            } else {
                // Numbers, objects and also an explicit null end up here; to leave think unset,
                // the key must be absent.
                throw CompletionError::request("`think` must be a 'low', 'medium', 'high', 'max' or bool");
            }
            extra.erase("think");
        }
        if (auto k = extra.find("keep_alive"); k != extra.end()) {
            if (!k->is_string()) throw CompletionError::request("`keep_alive` must be a string");
            keep_alive = k->get<std::string>();
            extra.erase("keep_alive");
        }
        for (auto it = extra.begin(); it != extra.end(); ++it) options[it.key()] = it.value();
    }
    ojson body;
    body["model"] = request.model ? *request.model : model;
    body["messages"] = std::move(messages);
    if (!request.tools.empty()) {
        ojson tools = ojson::array();
        for (const auto& t : request.tools) {
            // Only the inner function object is sorted, giving description, name, parameters; the
            // outer pair stays type, function.
            tools.push_back(ojson{{"type", "function"},
                                  {"function", sorted(Value(njson{{"name", t.name}, {"description", t.description},
                                                                  {"parameters", t.parameters.raw()}}))}});
        }
        body["tools"] = std::move(tools);
    }
    body["stream"] = stream;
    if (think) body["think"] = *think;
    if (keep_alive) body["keep_alive"] = *keep_alive;
    if (request.output_schema) body["format"] = sorted(*request.output_schema);
    // Written even when nothing was set, as an empty object.
    body["options"] = sorted(Value(std::move(options)));
    return body.dump();
}

}  // namespace ollama
}  // namespace velmora::kiln_core::providers
