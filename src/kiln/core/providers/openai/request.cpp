/*
 * Turns a neutral completion request into the JSON body of an OpenAI chat-completions call.
 * build_request converts the history, tools, tool choice and output schema into a typed
 * CompletionRequest; request_body_parts then writes it as a JSON object plus a separate tools
 * text, which RequestBody joins again as text or as a value. The tools text comes from a small
 * cache shared by all threads behind a mutex, so an unchanged tool set is not written again for
 * each request. Conversion failures start as MessageError and leave build_request as
 * CompletionError. The flattening and joining helpers work on message content that is already
 * JSON.
 */
#include "kiln/core/providers/openai/request.hpp"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "kiln/core/completion/json_walk.hpp"
#include "kiln/core/providers/schema.hpp"
#include "kiln/core/telemetry/log.hpp"

namespace velmora::kiln_core::providers::openai {
namespace {

using njson = nlohmann::json;
constexpr std::string_view kTarget = "kiln_core::providers::openai::completion";

const char* detail_name(ImageDetail d) {
    switch (d) {
        case ImageDetail::Low: return "low";
        case ImageDetail::High: return "high";
        default: return "auto";
    }
}

// The enum value is the index into the table, so the names must stand in the order of
// AudioMediaType's values, and a new format needs its entry at the same place.
const char* audio_format_name(AudioMediaType t) {
    static const char* names[] = {"wav", "mp3", "aiff", "aac", "ogg", "flac", "m4a", "pcm16", "pcm24"};
    return names[static_cast<std::size_t>(t)];
}

njson opt(const std::optional<std::string>& s) { return s ? njson(*s) : njson(nullptr); }

njson text_part(const std::string& text) { return njson{{"type", "text"}, {"text", text}}; }

njson user_part(const UserContent& c) {
    return std::visit(
        [](const auto& p) -> njson {
            using T = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<T, TextPart>) {
                return text_part(p.text);
            } else if constexpr (std::is_same_v<T, ImageUrl>) {
                njson u{{"url", p.url}};
                if (p.detail) u["detail"] = detail_name(*p.detail);
                return njson{{"type", "image_url"}, {"image_url", std::move(u)}};
            } else if constexpr (std::is_same_v<T, InputAudio>) {
                return njson{{"type", "input_audio"},
                             {"input_audio", {{"data", p.data}, {"format", audio_format_name(p.format)}}}};
            } else if constexpr (std::is_same_v<T, FileData>) {
                njson f = njson::object();
                if (p.file_data) f["file_data"] = *p.file_data;
                if (p.file_id) f["file_id"] = *p.file_id;
                if (p.filename) f["filename"] = *p.filename;
                return njson{{"type", "file"}, {"file", std::move(f)}};
            } else {
                return njson{{"type", "video_url"}, {"video_url", {{"url", p.url}}}};
            }
        },
        c);
}

// The protocol carries arguments as a string that holds JSON, not as a nested object, so {"x":1}
// is dumped to text first. Null arguments become "{}", so that the receiver still finds an object
// when it parses the string.
njson tool_call_value(const ToolCall& c) {
    const std::string args = c.function.arguments.is_null() ? "{}" : c.function.arguments.dump();
    return njson{{"id", c.id}, {"type", "function"}, {"function", {{"name", c.function.name}, {"arguments", args}}}};
}

// Builds the object for whichever role the variant holds. Unset optional fields leave their key
// out instead of writing null. The cast at the end hands std::visit the variant that Message is
// built on.
njson message_value(const Message& m) {
    return std::visit(
        [](const auto& v) -> njson {
            using T = std::decay_t<decltype(v)>;
            njson out = njson::object();
            if constexpr (std::is_same_v<T, SystemMessage>) {
                out["role"] = "system";
                njson parts = njson::array();
                for (const auto& t : v.content) parts.push_back(text_part(t));
                out["content"] = std::move(parts);
                if (v.name) out["name"] = *v.name;
            } else if constexpr (std::is_same_v<T, UserMessage>) {
                out["role"] = "user";
                // A lone text part is sent in the short form, as a plain string. Anything else,
                // including empty content or a single image, is written as an array of parts.
                if (v.content.size() == 1 && std::holds_alternative<TextPart>(v.content[0])) {
                    out["content"] = std::get<TextPart>(v.content[0]).text;
                } else {
                    njson parts = njson::array();
                    for (const auto& p : v.content) parts.push_back(user_part(p));
                    out["content"] = std::move(parts);
                }
                if (v.name) out["name"] = *v.name;
            } else if constexpr (std::is_same_v<T, AssistantMessage>) {
                out["role"] = "assistant";
                // An assistant turn that only calls tools has no "content" key at all, rather than
                // an empty array.
                if (!v.content.empty()) {
                    njson parts = njson::array();
                    for (const auto& p : v.content) {
                        if (const auto* t = std::get_if<TextPart>(&p)) parts.push_back(text_part(t->text));
                        else parts.push_back({{"type", "refusal"}, {"refusal", std::get<RefusalPart>(p).refusal}});
                    }
                    out["content"] = std::move(parts);
                }
                if (v.reasoning_content) out["reasoning_content"] = *v.reasoning_content;
                if (v.refusal) out["refusal"] = *v.refusal;
                if (v.audio_id) out["audio"] = {{"id", *v.audio_id}};
                if (v.name) out["name"] = *v.name;
                if (!v.tool_calls.empty()) {
                    njson calls = njson::array();
                    for (const auto& c : v.tool_calls) calls.push_back(tool_call_value(c));
                    out["tool_calls"] = std::move(calls);
                }
                if (!v.reasoning_details.empty()) {
                    njson details = njson::array();
                    for (const auto& d : v.reasoning_details) details.push_back(to_value(d).raw());
                    out["reasoning_details"] = std::move(details);
                }
            } else {
                out["role"] = "tool";
                out["tool_call_id"] = v.tool_call_id;
                if (const auto* s = std::get_if<std::string>(&v.content.value)) {
                    out["content"] = *s;
                } else {
                    njson parts = njson::array();
                    for (const auto& p : std::get<std::vector<TextPart>>(v.content.value)) parts.push_back(text_part(p.text));
                    out["content"] = std::move(parts);
                }
            }
            return out;
        },
        static_cast<const Message::variant&>(m));
}

// Words the error in request_body_parts, which has already let objects and null through; the
// default branch therefore does not have to tell those two apart.
const char* kind_phrase(const njson& v) {
    switch (v.type()) {
        case njson::value_t::boolean: return "a boolean";
        case njson::value_t::number_integer:
        case njson::value_t::number_unsigned: return "an integer";
        case njson::value_t::number_float: return "a float";
        case njson::value_t::string: return "a string";
        case njson::value_t::array: return "a sequence";
        default: return "a map";
    }
}

}  // namespace

// Joins the parts with a newline between them: "a" and "b" give "a\nb". No parts give an empty
// string, and a plain string comes back unchanged.
std::string ToolResultContentValue::as_text() const {
    if (const auto* s = std::get_if<std::string>(&value)) return *s;
    std::string out;
    const auto& parts = std::get<std::vector<TextPart>>(value);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += '\n';
        out += parts[i].text;
    }
    return out;
}

// A string becomes a list of exactly one part, even when it is empty; a value that is already a
// list is copied as it stands.
ToolResultContentValue ToolResultContentValue::to_array() const {
    if (const auto* s = std::get_if<std::string>(&value)) return {std::vector<TextPart>{TextPart{*s}}};
    return *this;
}

Value to_value(const Message& m) { return Value(message_value(m)); }

Value to_value(const ToolDefinition& t) {
    njson f{{"name", t.function.name}, {"description", t.function.description}, {"parameters", t.function.parameters.raw()}};
    if (t.function.strict) f["strict"] = *t.function.strict;
    return Value(njson{{"type", t.type}, {"function", std::move(f)}});
}

Value to_value(const ToolChoice& c) {
    switch (c.mode) {
        case ToolChoice::Mode::Auto: return Value(njson("auto"));
        case ToolChoice::Mode::None: return Value(njson("none"));
        case ToolChoice::Mode::Required: return Value(njson("required"));
        default: return Value(njson{{"type", "function"}, {"function", {{"name", c.function_name}}}});
    }
}

// Unlike the message fields, an unset id, format or index is written as an explicit null, and so
// are the text and signature of the Text kind. Which further keys appear depends on the kind
// alone.
Value to_value(const ReasoningDetails& d) {
    njson out{{"id", opt(d.id)}, {"format", opt(d.format)}, {"index", d.index ? njson(*d.index) : njson(nullptr)}};
    switch (d.kind) {
        case ReasoningDetails::Kind::Summary:
            out["type"] = "reasoning.summary";
            out["summary"] = d.summary;
            break;
        case ReasoningDetails::Kind::Encrypted:
            out["type"] = "reasoning.encrypted";
            out["data"] = d.data;
            break;
        case ReasoningDetails::Kind::Text:
            out["type"] = "reasoning.text";
            out["text"] = opt(d.text);
            out["signature"] = opt(d.signature);
            break;
    }
    return Value(std::move(out));
}

namespace {

// Schemas are compared by the identity of their shared storage, not by content, which keeps the
// check cheap for large schemas. Two equal schemas stored apart count as different; that costs one
// more writing of the text but cannot yield a wrong one. The pointers are compared first, so most
// mismatches end before any string is read.
bool same_tool(const ToolDefinition& a, const ToolDefinition& b) {
    return a.function.parameters.shared() == b.function.parameters.shared() && a.function.name == b.function.name &&
           a.function.description == b.function.description && a.function.strict == b.function.strict &&
           a.type == b.type;
}

// The texts of the last tool sets, the latest first. Each keeps its tools,
// so a schema it names cannot be freed and its address reused.
struct KeptTools {
    std::vector<ToolDefinition> tools;
    std::shared_ptr<const std::string> text;
};
// Upper bound on the cached sets. Each entry holds its tools and text alive, so the bound also
// limits the memory kept.
constexpr std::size_t kKeptToolSets = 8;
// Guards every access to kept, including the reordering that a mere lookup does.
std::mutex kept_mu;
std::vector<KeptTools> kept;

std::string write_tools(const std::vector<ToolDefinition>& tools) {
    njson array = njson::array();
    for (const auto& t : tools) array.push_back(std::move(to_value(t).raw()));
    return Value(std::move(array)).dump();
}

}  // namespace

// Returns the JSON array text for a tool set, from the cache if the same tools were seen in the
// same order. The order counts because std::equal compares the sets position by position. The
// returned pointer shares ownership, so the text outlives its removal from the cache.
std::shared_ptr<const std::string> tools_text(const std::vector<ToolDefinition>& tools) {
    auto same = [&](const KeptTools& k) {
        return k.tools.size() == tools.size() && std::equal(tools.begin(), tools.end(), k.tools.begin(), same_tool);
    };
    {
        std::lock_guard lock(kept_mu);
        if (auto it = std::find_if(kept.begin(), kept.end(), same); it != kept.end()) {
            // Moves the hit to the front and shifts those before it back by one: with A, B, C
            // kept, a hit on C gives C, A, B. The back thus holds the set unused for longest.
            std::rotate(kept.begin(), it, it + 1);
            return kept.front().text;
        }
    }
    // Written with the lock released, so that a large tool set does not hold up other threads. Two
    // threads may write the same text at once; the second search below keeps only one of them.
    auto text = std::make_shared<const std::string>(write_tools(tools));
    // A strict schema is rewritten for each request: nothing to share.
    if (std::any_of(tools.begin(), tools.end(), [](const ToolDefinition& t) { return t.function.strict.has_value(); })) {
        return text;
    }
    std::lock_guard lock(kept_mu);
    // Another thread may have stored this set since the first search, so it is looked for again
    // before inserting. The thread that comes second still returns its own text, which has the
    // same content.
    if (std::find_if(kept.begin(), kept.end(), same) == kept.end()) {
        // Makes room before inserting, so the list never grows past the bound: with eight sets
        // kept, a ninth pushes out the one at the back.
        if (kept.size() == kKeptToolSets) kept.pop_back();
        kept.insert(kept.begin(), KeptTools{tools, text});
    }
    return text;
}

// Without a tools text the object is complete and is dumped alone. Otherwise the text goes in as
// the "tools" member here, since json itself does not hold the typed tools.
std::string RequestBody::text() const {
    if (!tools) return json.dump();
    return json::dump_with_member(json, "tools", *tools);
}

// Works on a copy, so json stays without the tools. The tools text has to be parsed here, which
// makes this the dearer form when only the text is needed.
Value RequestBody::value() const {
    Value whole = json;
    if (tools) whole.raw()["tools"] = std::move(Value::parse(*tools).raw());
    return whole;
}

Value request_body(const CompletionRequest& r, bool modern_output_cap) {
    return request_body_parts(r, modern_output_cap).value();
}

// Writes the typed fields first and lays additional_params over them, so the order of the steps
// decides which value wins. The typed tools stay out of the object and travel as shared text.
// Throws Error if additional_params is neither null nor an object.
RequestBody request_body_parts(const CompletionRequest& r, bool modern_output_cap) {
    njson body = njson::object();
    body["model"] = r.model;
    njson messages = njson::array();
    for (const auto& m : r.messages) messages.push_back(message_value(m));
    body["messages"] = std::move(messages);
    // build_request puts the typed tools into additional_params["tools"] when other entries must
    // go along with them. That list is then the whole one; writing the typed text as well would
    // make RequestBody put it over the merged list and lose the other entries.
    const bool extra_tools = r.additional_params && r.additional_params->raw().is_object() &&
                             r.additional_params->raw().contains("tools");
    std::shared_ptr<const std::string> tools;
    if (!r.tools.empty() && !extra_tools) tools = tools_text(r.tools);
    if (r.tool_choice) body["tool_choice"] = std::move(to_value(*r.tool_choice).raw());
    if (r.temperature) body["temperature"] = *r.temperature;
    if (r.max_tokens) body["max_tokens"] = *r.max_tokens;
    if (r.additional_params && !r.additional_params->is_null()) {
        const njson& extra = r.additional_params->raw();
        if (!extra.is_object()) {
            throw Error(std::string("can only flatten structs and maps (got ") + kind_phrase(extra) + ")");
        }
        // Each extra key replaces a typed one of the same name at the top level, without merging
        // inside it: an extra temperature of 0.2 wins over a typed 0.7.
        for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
    }
    // Runs after the overlay, so a max_tokens that came from additional_params is renamed too. A
    // max_tokens of 500 becomes max_completion_tokens of 500; if the new key is already there, its
    // value stands and the old one is dropped.
    if (modern_output_cap) {
        if (auto cap = body.find("max_tokens"); cap != body.end()) {
            // Taken out before the erase, which invalidates the iterator.
            njson value = std::move(*cap);
            body.erase("max_tokens");
            if (!body.contains("max_completion_tokens")) body["max_completion_tokens"] = std::move(value);
        }
    }
    return RequestBody{Value(std::move(body)), std::move(tools)};
}

// Replaces an array of parts by one string, in place. Parts "a" and "b" with separator "\n" become
// "a\nb", and an empty array becomes an empty string. Content that is null or not an array is left
// alone. With require_text, one part without text keeps the whole array as it is; without it, such
// parts are dropped.
void flatten_text_content_parts(Value& content, std::string_view separator, bool require_text) {
    if (content.is_null() || !content.raw().is_array()) return;
    njson& parts = content.raw();
    // Looks for "text" before "refusal" and takes the first that is a string, whatever the part's
    // "type" says. The pointer refers into the array, so it must not be used after the array is
    // overwritten.
    auto piece = [](const njson& e) -> const std::string* {
        if (!e.is_object()) return nullptr;
        for (const char* k : {"text", "refusal"}) {
            auto it = e.find(k);
            if (it != e.end() && it->is_string()) return &it->get_ref<const std::string&>();
        }
        return nullptr;
    };
    if (require_text) {
        for (const auto& e : parts) {
            if (!piece(e)) return;
        }
    }
    std::string out;
    // Tracks the first piece by a flag and not by out being empty, since the first piece may
    // itself be empty: "" and "b" with separator "," give ",b".
    bool first = true;
    for (const auto& e : parts) {
        if (const auto* s = piece(e)) {
            if (!first) out += separator;
            out += *s;
            first = false;
        }
    }
    parts = std::move(out);
}

// Stricter than flatten_text_content_parts: the type must be "text", so refusals are skipped, and
// the pieces are joined with nothing between them.
std::string joined_text_parts(const std::vector<Value>& parts) {
    std::string out;
    for (const auto& p : parts) {
        if (p.is_null()) continue;
        const njson& j = p.raw();
        if (!j.is_object()) continue;
        auto t = j.find("type");
        auto x = j.find("text");
        if (t != j.end() && *t == "text" && x != j.end() && x->is_string()) out += x->get_ref<const std::string&>();
    }
    return out;
}

// ---- building

UserContent user_content_from(const kiln_core::UserContent& item) {
    using K = DocumentSourceKind::Kind;
    auto refuse = [](std::string text) -> MessageError { return MessageError(std::move(text)); };
    if (const auto* t = std::get_if<Text>(&item)) return TextPart{t->text};
    // user_content_to_messages takes tool results out before it calls this function, so only a
    // direct call gets here with one.
    if (std::holds_alternative<ToolResult>(item)) throw refuse("Tool result is in unsupported format");
    if (const auto* img = std::get_if<Image>(&item)) {
        // The detail is always set, with "auto" when the caller gave none, so user_part writes the
        // key for each image converted here.
        ImageUrl out{{}, img->detail ? img->detail : std::optional<ImageDetail>(ImageDetail::Auto)};
        switch (img->data.kind) {
            case K::Url: out.url = img->data.text; return out;
            case K::Base64:
                if (!img->media_type) throw refuse("OpenAI Image URI must have media type");
                out.url = "data:" + std::string(mime_type(*img->media_type)) + ";base64," + img->data.text;
                return out;
            case K::FileId: throw refuse("File IDs are not supported for images");
            case K::Raw: throw refuse("Raw files not supported, encode as base64 first");
            case K::String: throw refuse("Unsupported document type: " + img->data.diagnostic());
            default: throw refuse("Document has no body");
        }
    }
    if (const auto* a = std::get_if<Audio>(&item)) {
        switch (a->data.kind) {
            // A missing media type falls back to MP3 here, whereas base64 images and videos
            // without one are refused.
            case K::Base64: return InputAudio{a->data.text, a->media_type.value_or(AudioMediaType::MP3)};
            case K::Url: throw refuse("URLs are not supported for audio");
            case K::FileId: throw refuse("File IDs are not supported for audio");
            case K::Raw: throw refuse("Raw files are not supported for audio");
            case K::String: throw refuse("Unsupported audio type: " + a->data.diagnostic());
            default: throw refuse("Audio has no body");
        }
    }
    if (const auto* v = std::get_if<Video>(&item)) {
        switch (v->data.kind) {
            case K::Url: return VideoUrl{v->data.text};
            case K::Base64:
                if (!v->media_type) throw refuse("Video media type required for base64 encoding");
                return VideoUrl{"data:" + std::string(mime_type(*v->media_type)) + ";base64," + v->data.text};
            case K::FileId: throw refuse("File IDs are not supported for video");
            case K::Raw: throw refuse("Raw bytes not supported for video, encode as base64 first");
            case K::String: throw refuse("String source not supported for video");
            default: throw refuse("Video has no data");
        }
    }
    const auto& d = std::get<Document>(item);
    // Tested before the media type, so a file ID is passed on for any kind of document, PDF or
    // not.
    if (d.data.kind == K::FileId) return FileData{std::nullopt, d.data.text, std::nullopt};
    if (d.media_type != DocumentMediaType::PDF) {
        if (d.data.kind == K::Base64 || d.data.kind == K::String) return TextPart{d.data.text};
        throw refuse("Documents must be base64 or a string");
    }
    switch (d.data.kind) {
        // The file part gets a fixed name, as the neutral document's own name is not consulted
        // here.
        case K::Base64: return FileData{"data:application/pdf;base64," + d.data.text, std::nullopt, "document.pdf"};
        case K::Url:
            throw refuse(
                "OpenAI chat completions does not accept URL files; use the Responses API or pass base64-encoded bytes");
        case K::Raw: throw refuse("Raw files not supported, encode as base64 first");
        case K::String: throw refuse("PDF documents must be base64-encoded, not raw strings");
        default: throw refuse("Document has no body");
    }
}

// Text and JSON items each become one text part, JSON in its dumped form. One part is stored as a
// plain string; none or several stay a list. build_request later brings all results to the one
// form the provider wants.
Message tool_result_message_from(const kiln_core::ToolResult& result) {
    std::vector<TextPart> parts;
    for (const auto& c : result.content) {
        if (const auto* t = std::get_if<Text>(&c)) {
            parts.push_back(TextPart{t->text});
        } else if (const auto* j = std::get_if<ToolResultJson>(&c)) {
            parts.push_back(TextPart{j->value.dump()});
        } else {
            throw MessageError(
                "OpenAI Chat Completions does not support images in tool results. Tool results must be text.");
        }
    }
    ToolResultMessage out{std::string(result.wire_call_id()), {}};
    if (parts.size() == 1) out.content.value = std::move(parts[0].text);
    else out.content.value = std::move(parts);
    return out;
}

// Takes the ID from wire_call_id, as tool_result_message_from does, because the provider matches a
// result to its call by that ID.
ToolCall tool_call_from(const kiln_core::ToolCall& call) {
    return ToolCall{std::string(call.wire_call_id()), Function{call.function.name, call.function.arguments}};
}

// A tool result is a message of its own, so it splits the user content around it. Text A, result
// R, text B become a user message with A, a tool message with R and a user message with B, in that
// order. Empty content gives no message.
std::vector<Message> user_content_to_messages(const std::vector<kiln_core::UserContent>& content) {
    std::vector<Message> out;
    std::vector<UserContent> pending;
    for (const auto& item : content) {
        if (const auto* tr = std::get_if<ToolResult>(&item)) {
            // std::exchange leaves pending as a fresh empty list, so the parts after the tool
            // result start a new user message.
            if (!pending.empty()) out.push_back(UserMessage{std::exchange(pending, {}), std::nullopt});
            out.push_back(tool_result_message_from(*tr));
        } else {
            pending.push_back(user_content_from(item));
        }
    }
    if (!pending.empty()) out.push_back(UserMessage{std::move(pending), std::nullopt});
    return out;
}

// Gathers all items into a single message: text, tool calls and reasoning go to separate fields,
// so their order relative to each other is not kept. An image throws MessageError.
std::vector<Message> assistant_content_to_messages(const kiln_core::AssistantMessage& message) {
    AssistantMessage out;
    std::vector<std::string> reasoning;
    for (const auto& item : message.content) {
        if (const auto* t = std::get_if<Text>(&item)) {
            out.content.push_back(TextPart{t->text});
        } else if (const auto* c = std::get_if<kiln_core::ToolCall>(&item)) {
            out.tool_calls.push_back(tool_call_from(*c));
        } else if (const auto* r = std::get_if<Reasoning>(&item)) {
            std::string text = r->display_text();
            if (!text.empty()) reasoning.push_back(std::move(text));
        } else {
            throw MessageError("OpenAI assistant messages do not support image content in chat completions");
        }
    }
    // A turn with nothing but reasoning gives no message at all. This is one way for build_request
    // to end up with an empty list, which it checks for.
    if (out.content.empty() && out.tool_calls.empty()) return {};
    if (!reasoning.empty()) {
        std::string joined;
        for (std::size_t i = 0; i < reasoning.size(); ++i) {
            if (i) joined += '\n';
            joined += reasoning[i];
        }
        out.reasoning_content = std::move(joined);
    }
    return {Message(std::move(out))};
}

std::vector<Message> messages_from(const kiln_core::Message& message) {
    if (const auto* s = std::get_if<kiln_core::SystemMessage>(&message)) return {Message::system(s->content)};
    if (const auto* u = std::get_if<kiln_core::UserMessage>(&message)) return user_content_to_messages(u->content);
    return assistant_content_to_messages(std::get<kiln_core::AssistantMessage>(message));
}

// Only the default branch, a choice of named functions, can fail: the protocol form used here
// holds one name, so no names or two or more throw CompletionError.
ToolChoice tool_choice_from(const kiln_core::ToolChoice& choice) {
    switch (choice.kind) {
        case kiln_core::ToolChoice::Kind::Auto: return ToolChoice{ToolChoice::Mode::Auto, {}};
        case kiln_core::ToolChoice::Kind::None: return ToolChoice{ToolChoice::Mode::None, {}};
        case kiln_core::ToolChoice::Kind::Required: return ToolChoice{ToolChoice::Mode::Required, {}};
        default:
            if (choice.function_names.size() != 1) {
                throw CompletionError::provider("Provider only supports forcing exactly one specific tool");
            }
            return ToolChoice{ToolChoice::Mode::Function, choice.function_names[0]};
    }
}

// Returns the schema's name and a sanitized copy; the schema passed in is not changed. A string
// "title" at the top level supplies the name, otherwise "response_schema" is used.
std::pair<std::string, Value> structured_output_schema(const Value& schema) {
    std::string name = "response_schema";
    if (!schema.is_null() && schema.raw().is_object()) {
        auto t = schema.raw().find("title");
        if (t != schema.raw().end() && t->is_string()) name = t->get<std::string>();
    }
    Value clean = schema;
    schema::sanitize_schema(clean, {.strip_ref_siblings = true, .ensure_properties = true});
    return {std::move(name), std::move(clean)};
}

// Decides by the shape of the name alone. "gpt-5" and "gpt-5.1-mini" both have the major part "5"
// and match; "gpt-4o" gives "4o" and "gpt-10" gives "10", and neither is a single digit from 5 to
// 9.
bool is_openai_reasoning_model(std::string_view m) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (m.starts_with("gpt-")) {
        std::string_view rest = m.substr(4);
        // With no dash or dot, end is npos and substr takes all the rest, as in "gpt-5".
        const auto end = rest.find_first_of("-.");
        std::string_view major = rest.substr(0, end);
        return major.size() == 1 && major[0] >= '5' && major[0] <= '9';
    }
    // "o1", "o3-mini" and "o10" match, "omni" does not. The size test comes first so that m[2] is
    // read only when there is a third character.
    if (m.size() >= 2 && m[0] == 'o' && digit(m[1])) {
        return m.size() == 2 || m[2] == '-' || digit(m[2]);
    }
    return false;
}

namespace {

// Strict reader for a function tool given as raw JSON: type, name, description and parameters must
// all be there, and the first three must be strings. The Error it throws is wrapped by
// build_request, which adds where the entry came from.
ToolDefinition read_tool_definition(const njson& e) {
    auto need = [](const njson& obj, const char* key) -> const njson& {
        auto it = obj.find(key);
        if (it == obj.end()) throw Error(std::string("missing field `") + key + "`");
        return *it;
    };
    auto string_of = [](const njson& v) -> std::string {
        if (!v.is_string()) throw Error("invalid type: " + walk::unexpected(Value(v)) + ", expected a string");
        return v.get<std::string>();
    };
    if (!e.is_object()) throw Error("invalid type: " + walk::unexpected(Value(e)) + ", expected struct ToolDefinition");
    ToolDefinition def;
    def.type = string_of(need(e, "type"));
    const njson& f = need(e, "function");
    if (!f.is_object()) throw Error("invalid type: " + walk::unexpected(Value(f)) + ", expected struct FunctionDefinition");
    def.function.name = string_of(need(f, "name"));
    def.function.description = string_of(need(f, "description"));
    def.function.parameters = Value(need(f, "parameters"));
    // An explicit null counts as absent, so strict stays unset and to_value leaves the key out.
    if (auto s = f.find("strict"); s != f.end() && !s->is_null()) {
        if (!s->is_boolean()) throw Error("invalid type: " + walk::unexpected(Value(*s)) + ", expected a boolean");
        def.function.strict = s->get<bool>();
    }
    return def;
}

}  // namespace

// Without strict, the schema goes through as given and the flag stays unset, not false, so no
// "strict" key is sent. With strict, a copy of the schema is sanitized and the neutral tool keeps
// its own.
ToolDefinition function_tool(const kiln_core::ToolDefinition& t, bool strict) {
    ToolDefinition def{"function", FunctionDefinition{t.name, t.description, t.parameters, std::nullopt}};
    if (strict) {
        Value clean = t.parameters;
        schema::sanitize_schema(clean, {.strip_ref_siblings = true, .ensure_properties = true});
        def.function.parameters = std::move(clean);
        def.function.strict = true;
    }
    return def;
}

// The steps depend on each other: messages first, since the output schema step asks whether one is
// a tool result; then tools, since it also asks whether there are any. additional_params is edited
// in a copy and stored at the end, so the caller's request is not changed.
CompletionRequest build_request(const OpenAIRequestParams& p) {
    const kiln_core::CompletionRequest& req = p.request;
    CompletionRequest out;
    if (req.preamble) out.messages.push_back(Message::system(*req.preamble));
    try {
        for (const auto& m : req.chat_history_with_documents()) {
            for (auto& converted : messages_from(m)) out.messages.push_back(std::move(converted));
        }
    } catch (const MessageError& e) {
        throw CompletionError::from_message_error(e);
    }
    // The preamble counts as a message, so this fires only without one and when the whole history
    // converted to nothing, as with empty or reasoning-only turns.
    if (out.messages.empty()) {
        throw CompletionError::request("OpenAI Chat Completions request has no provider-compatible messages after conversion");
    }
    bool has_tool_result = false;
    for (auto& m : out.messages) {
        if (auto* tr = std::get_if<ToolResultMessage>(&m)) {
            has_tool_result = true;
            // Brings each result to one form whatever its part count: a list for providers that
            // want parts, otherwise a single string joined by newlines.
            if (p.tool_results_as_parts) tr->content = tr->content.to_array();
            else tr->content.value = tr->content.as_text();
        }
    }
    std::optional<Value> extra = req.additional_params;
    if (p.tools_supported) {
        if (req.tool_choice) out.tool_choice = tool_choice_from(*req.tool_choice);
        for (const auto& t : req.tools) {
            out.tools.push_back(function_tool(t, p.strict_tools));
        }
        if (extra && !extra->is_null() && extra->raw().is_object() && extra->raw().contains("tools")) {
            // Taken out and removed first, so if each entry turns out to be a function tool the
            // key is gone and request_body_parts uses the typed list through the cached text.
            njson listed = std::move(extra->raw()["tools"]);
            extra->raw().erase("tools");
            if (!listed.is_array()) {
                throw CompletionError::request("Invalid OpenAI Chat Completions `additional_params.tools` payload: invalid type: " +
                                               walk::unexpected(Value(listed)) + ", expected a sequence");
            }
            njson kept = njson::array();
            for (auto& e : listed) {
                // For an entry that is not an object, type is never compared: the test below
                // checks is_object first. Such entries are kept as they are, like those of other
                // types.
                auto type = e.is_object() ? e.find("type") : e.end();
                if (e.is_object() && type != e.end() && *type == "function") {
                    try {
                        out.tools.push_back(read_tool_definition(e));
                    } catch (const Error& err) {
                        throw CompletionError::request(
                            std::string("Invalid function tool in OpenAI Chat Completions `additional_params.tools`: ") + err.what());
                    }
                } else {
                    kept.push_back(std::move(e));
                }
            }
            // The kept entries share the body's "tools" key with the typed ones:
            // they go after them so that both reach the provider.
            if (!kept.empty()) {
                njson merged = njson::array();
                for (const auto& t : out.tools) merged.push_back(to_value(t).raw());
                for (auto& e : kept) merged.push_back(std::move(e));
                extra->raw()["tools"] = std::move(merged);
            }
        }
    } else {
        if (!req.tools.empty()) log::event(log::Level::Warn, kTarget, "Tool use is not supported by this provider; tools will be ignored");
        if (req.tool_choice) log::event(log::Level::Warn, kTarget, "Tool choice is not supported by this provider and will be ignored");
    }
    if (req.output_schema) {
        if (!p.structured_outputs_supported) {
            // The response format is held back while tools are offered and no tool result is in
            // the history yet, so that the model can still call a tool. With tools and a result,
            // or with no tools, it is sent.
            log::event(log::Level::Warn, kTarget, "Structured outputs are not supported by this provider; ignoring output_schema");
        } else if (!(!out.tools.empty() && !has_tool_result)) {
            auto [name, clean] = structured_output_schema(*req.output_schema);
            njson format{{"type", "json_schema"},
                         {"json_schema", {{"name", name}, {"strict", true}, {"schema", std::move(clean.raw())}}}};
            // Null is treated like no params and becomes a new object. In an existing object the
            // schema replaces a response_format the caller had set. Any other kind is left as it
            // is, and request_body_parts then throws on it.
            if (!extra || extra->is_null()) {
                extra = Value(njson{{"response_format", std::move(format)}});
            } else if (extra->raw().is_object()) {
                extra->raw()["response_format"] = std::move(format);
            }
        }
    }
    out.additional_params = std::move(extra);
    // A model named in the request wins over the one in the params.
    out.model = req.model ? *req.model : p.model;
    out.temperature = req.temperature;
    out.max_tokens = req.max_tokens;
    return out;
}

}  // namespace velmora::kiln_core::providers::openai
