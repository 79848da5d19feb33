/*
 * Adapts the shared chat-completions model to OpenRouter by supplying the hooks that
 * openrouter_flavour places in a Flavour. On the way out, build_completion_request converts the
 * neutral history into typed messages, and finalize_request_body then edits the JSON made from
 * them. On the way back, read_completion_response builds a typed record, from which come both the
 * raw value kept for the caller and the answer made by normalize. Streams reuse the same usage and
 * finish-reason functions through the profile. Content that cannot be converted raises
 * MessageError, which build_completion_request turns into CompletionError, while malformed JSON
 * surfaces as json::DecodeError.
 */
#include "kiln/core/providers/openai/openrouter.hpp"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "kiln/core/completion/json_walk.hpp"
#include "kiln/core/json_utils.hpp"
#include "kiln/core/providers/schema.hpp"

namespace velmora::kiln_core::providers::openai::openrouter {
namespace {

using njson = nlohmann::json;
using namespace walk::tree;
using K = DocumentSourceKind::Kind;

// Takes signed and unsigned integers as long as they are not negative. A number written as 3.0 is
// refused, because nlohmann/json stores it as a float.
std::uint64_t u64(const njson& j) {
    if (j.is_number_unsigned()) return j.get<std::uint64_t>();
    if (j.is_number_integer() && j.get<std::int64_t>() >= 0) return j.get<std::uint64_t>();
    invalid(j, "u64");
}
// A missing key and an explicit null both give the fallback, but a value of the wrong type still
// fails in u64, so the default does not hide a malformed count.
std::uint64_t u64_or(const njson& o, const char* k, std::uint64_t fallback) {
    auto it = o.find(k);
    return it == o.end() || it->is_null() ? fallback : u64(*it);
}
njson opt(const std::optional<std::string>& s) { return s ? njson(*s) : njson(nullptr); }

// An empty string counts as absent, which lets choice_finish_reason move on to the native reason.
bool filled(const std::optional<std::string>& s) { return s && !s->empty(); }

// Changes only A to Z, whatever the locale, so the bytes of multi-byte UTF-8 characters pass
// through untouched.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// ---- history conversion

std::string_view document_mime(const std::optional<DocumentMediaType>& t) {
    // A document without a media type is declared as PDF in its data URL, although
    // document_filename gives it no name in that case.
    return t ? mime_type(*t) : std::string_view("application/pdf");
}

std::optional<std::string> document_filename(const std::optional<DocumentMediaType>& t) {
    if (!t) return std::nullopt;
    switch (*t) {
        case DocumentMediaType::PDF: return "document.pdf";
        case DocumentMediaType::TXT: return "document.txt";
        case DocumentMediaType::HTML: return "document.html";
        case DocumentMediaType::MARKDOWN: return "document.md";
        case DocumentMediaType::CSV: return "document.csv";
        case DocumentMediaType::XML: return "document.xml";
        // A type not listed above still gets a name, only without an extension; it is the missing
        // type that yields no name at all.
        default: return "document";
    }
}

UserContent image_part(const kiln_core::Image& img) {
    switch (img.data.kind) {
        case K::Url: return ImageUrl{img.data.text, img.detail};
        case K::Base64:
            if (!img.media_type) throw MessageError("Image media type required for base64 encoding");
            // The text must already be base64, since nothing is encoded here. A PNG image with the
            // text "AAAA" becomes "data:image/png;base64,AAAA", which is why the media type is
            // mandatory.
            return ImageUrl{"data:" + std::string(mime_type(*img.media_type)) + ";base64," + img.data.text, img.detail};
        case K::FileId: throw MessageError("File IDs are not supported for images");
        case K::Raw: throw MessageError("Raw bytes not supported, encode as base64 first");
        case K::String: throw MessageError("String source not supported for images");
        default: throw MessageError("Image has no data");
    }
}

UserContent audio_part(const kiln_core::Audio& a) {
    switch (a.data.kind) {
        case K::Url: throw MessageError("OpenRouter does not support audio URLs, encode as base64 first");
        case K::Base64:
            if (!a.media_type) throw MessageError("Audio media type required for base64 encoding");
            // Audio goes out as bare base64 with its type in a separate field, not as a data URL
            // like images and documents.
            return InputAudio{a.data.text, *a.media_type};
        case K::FileId: throw MessageError("File IDs are not supported for audio");
        case K::Raw: throw MessageError("Raw bytes not supported for audio, encode as base64 first");
        case K::String: throw MessageError("String source not supported for audio");
        default: throw MessageError("Audio has no data");
    }
}

UserContent document_part(const kiln_core::Document& d) {
    switch (d.data.kind) {
        case K::Url: return FileData{d.data.text, std::nullopt, document_filename(d.media_type)};
        case K::Base64:
            // Unlike for images, a missing media type is no error: the text "JVBE" without a type
            // becomes "data:application/pdf;base64,JVBE" with no filename. A link and inline data
            // share the same first field.
            return FileData{"data:" + std::string(document_mime(d.media_type)) + ";base64," + d.data.text, std::nullopt,
                            document_filename(d.media_type)};
        case K::FileId: throw MessageError("Provider file IDs are not supported for OpenRouter document inputs");
        case K::Raw: throw MessageError("Raw bytes not supported for documents, encode as base64 first");
        // A document given as a string is sent as an ordinary text part, so its media type and
        // filename are dropped.
        case K::String: return TextPart{d.data.text};
        default: throw MessageError("Document has no data");
    }
}

Message tool_message(const kiln_core::ToolResult& result) {
    std::string text;
    // A flag decides about the separator, not text.empty(), so an empty first part still leaves
    // its newline. A text "a" followed by the JSON value 1 gives "a", a newline and "1"; a result
    // without parts gives a message with empty text.
    bool first = true;
    for (const auto& part : result.content) {
        if (!first) text += '\n';
        first = false;
        if (const auto* t = std::get_if<Text>(&part)) {
            text += t->text;
        } else if (const auto* j = std::get_if<ToolResultJson>(&part)) {
            text += j->value.dump();
        } else {
            throw MessageError("OpenRouter does not support images in tool results");
        }
    }
    return ToolResultMessage{std::string(result.wire_call_id()), {std::move(text)}};
}

std::vector<Message> user_messages(const std::vector<kiln_core::UserContent>& content) {
    std::vector<Message> out;
    std::vector<UserContent> pending;
    for (const auto& item : content) {
        if (const auto* tr = std::get_if<ToolResult>(&item)) {
            // Tool results are messages of their own, so the parts collected so far are flushed
            // first to keep the order: text A, result R, text B become user A, tool R, user B. The
            // exchange leaves pending empty and ready for the parts that follow.
            if (!pending.empty()) out.push_back(UserMessage{std::exchange(pending, {}), std::nullopt});
            out.push_back(tool_message(*tr));
        } else if (const auto* img = std::get_if<kiln_core::Image>(&item)) {
            pending.push_back(image_part(*img));
        } else if (const auto* a = std::get_if<kiln_core::Audio>(&item)) {
            pending.push_back(audio_part(*a));
        } else if (const auto* d = std::get_if<kiln_core::Document>(&item)) {
            pending.push_back(document_part(*d));
        } else {
            pending.push_back(user_content_from(item));  // text and video as the plain flavour sends them
        }
    }
    if (!pending.empty()) out.push_back(UserMessage{std::move(pending), std::nullopt});
    return out;
}

// Recognizes images that response_image_to_assistant_content placed in an earlier answer, by the
// two values response_image_params writes. The two functions have to change together, or
// assistant_messages would refuse a history that contains such an answer.
bool is_response_image_marker(const std::optional<AdditionalParams>& params) {
    if (!params) return false;
    const njson& o = params->value().raw();
    auto it = o.find("openrouter");
    if (it == o.end() || !it->is_object()) return false;
    auto only = it->find("response_only");
    auto source = it->find("source");
    return only != it->end() && *only == true && source != it->end() && *source == "assistant.images";
}

ReasoningDetails detail_of(const ReasoningContent& part) {
    ReasoningDetails d;
    switch (part.kind) {
        case ReasoningContent::Kind::Text:
            d.kind = ReasoningDetails::Kind::Text;
            d.text = part.text;
            d.signature = part.signature;
            break;
        case ReasoningContent::Kind::Summary:
            d.kind = ReasoningDetails::Kind::Summary;
            d.summary = part.text;
            break;
        // Both kinds travel as encrypted data, so a redacted part can no longer be told from an
        // encrypted one once it has been sent. The id and index are left for the caller to fill.
        case ReasoningContent::Kind::Encrypted:
        case ReasoningContent::Kind::Redacted:
            d.kind = ReasoningDetails::Kind::Encrypted;
            d.data = part.text;
            break;
    }
    return d;
}

// The reasoning detail a tool call sends back, if any.
std::optional<ReasoningDetails> tool_call_detail(const kiln_core::ToolCall& call) {
    std::optional<std::string> id, format;
    bool minimal = false;
    if (call.additional_params && call.additional_params->raw().is_object()) {
        try {
            // Params that form a complete reasoning detail are sent back as they were, and the
            // signature is not consulted. If reading them fails, they may still supply an id and a
            // format for a detail built from the signature.
            return read_reasoning_detail(*call.additional_params);
        } catch (const json::DecodeError&) {
        }
        const njson& o = call.additional_params->raw();
        auto i = o.find("id");
        auto f = o.find("format");
        // Missing and null are both acceptable, but one field of another type disqualifies the
        // pair: {"id": 5, "format": "x"} contributes neither an id nor a format.
        const bool id_ok = i == o.end() || i->is_null() || i->is_string();
        const bool format_ok = f == o.end() || f->is_null() || f->is_string();
        if (id_ok && format_ok) {
            minimal = true;
            if (i != o.end() && i->is_string()) id = i->get<std::string>();
            if (f != o.end() && f->is_string()) format = f->get<std::string>();
        }
    }
    // An id or a format alone is not worth sending; without a signature there is no data for the
    // detail to carry.
    if (!call.signature) return std::nullopt;
    ReasoningDetails d;
    d.kind = ReasoningDetails::Kind::Encrypted;
    d.data = *call.signature;
    // An id found in the params wins, and otherwise the call's own wire id ties the detail to the
    // call. Params {"format": "x"} with signature "s" give data "s", format "x" and the wire id.
    if (minimal && id) d.id = id;
    else d.id = std::string(call.wire_call_id());
    if (minimal) d.format = format;
    return d;
}

std::vector<Message> assistant_messages(const kiln_core::AssistantMessage& message) {
    AssistantMessage out;
    for (const auto& item : message.content) {
        if (const auto* t = std::get_if<Text>(&item)) {
            out.content.push_back(TextPart{t->text});
        } else if (const auto* r = std::get_if<Reasoning>(&item)) {
            for (const auto& part : r->content) {
                ReasoningDetails d = detail_of(part);
                // The index counts through the whole turn, not within one reasoning block: two
                // blocks of two parts get 0, 1, 2 and 3. A detail added by a tool call takes a
                // place in this count but keeps the index it came with.
                d.index = out.reasoning_details.size();
                // Each part of a block gets the block's id, since the id is what holds the parts
                // together once they lie in a flat list.
                if (r->id && !r->id->empty()) d.id = r->id;
                out.reasoning_details.push_back(std::move(d));
            }
        } else if (const auto* c = std::get_if<kiln_core::ToolCall>(&item)) {
            if (auto d = tool_call_detail(*c)) out.reasoning_details.push_back(std::move(*d));
            out.tool_calls.push_back(tool_call_from(*c));
        } else {
            const auto& img = std::get<kiln_core::Image>(item);
            // Images from an earlier answer are skipped without an error so that the answer can be
            // sent back as history; other assistant images are refused.
            if (is_response_image_marker(img.additional_params)) continue;
            throw MessageError(
                "OpenRouter does not support assistant image content in request history; pass images as user image inputs "
                "instead");
        }
    }
    // A turn that held nothing but skipped images produces no message at all instead of an empty
    // one.
    if (out.content.empty() && out.tool_calls.empty() && out.reasoning_details.empty()) return {};
    return {Message(std::move(out))};
}

// ---- response records

Choice read_choice(const njson& raw, openai::Choice read) {
    // Completes a choice read by the shared code with the fields taken from the raw JSON, so raw
    // and read must describe the same element of the choices array.
    Choice c;
    c.index = read.index;
    c.native_finish_reason = opt_str(raw, "native_finish_reason");
    c.message = std::move(read.message);
    c.finish_reason = opt_str(raw, "finish_reason");
    c.logprobs = std::move(read.logprobs);
    return c;
}

// Handed to read_choices as its test for a choice cut off by length. It works on raw JSON, so a
// reason of the wrong type counts as absent here and does not throw.
bool finishes_by_length(const Value& choice) {
    const njson& j = choice.raw();
    if (!j.is_object()) return false;
    auto text = [&](const char* k) -> std::optional<std::string> {
        auto it = j.find(k);
        if (it == j.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    // With no finish_reason and a native reason of "MAX_TOKENS" this is true, because native
    // reasons are compared in lower case. A non-empty finish_reason hides the native one.
    auto f = choice_finish_reason(text("finish_reason"), text("native_finish_reason"));
    return f && f->kind == FinishReason::Kind::Length;
}

// The result has to stay readable by read_usage, because the stream profile stores usage in this
// form and parses it again to get the neutral counts. Detail blocks are written only when present,
// so an absent block stays absent.
njson usage_tree(const Usage& u) {
    njson o{{"prompt_tokens", u.prompt_tokens},
            {"completion_tokens", u.completion_tokens},
            {"total_tokens", u.total_tokens},
            {"cost", u.cost}};
    if (u.prompt_tokens_details) {
        o["prompt_tokens_details"] = {{"cached_tokens", u.prompt_tokens_details->cached_tokens},
                                      {"cache_write_tokens", u.prompt_tokens_details->cache_write_tokens}};
    }
    if (u.completion_tokens_details) {
        o["completion_tokens_details"] = {{"reasoning_tokens", u.completion_tokens_details->reasoning_tokens}};
    }
    return o;
}

// Reasoning details regrouped by id, in the order each id first appeared.
std::vector<Reasoning> grouped_reasoning(const std::vector<ReasoningDetails>& details) {
    struct Entry {
        std::uint64_t order;
        std::size_t position;
        ReasoningContent part;
    };
    struct Group {
        std::optional<std::string> id;
        std::vector<Entry> entries;
    };
    std::vector<Group> groups;
    std::map<std::string, std::size_t> by_id;
    for (std::size_t pos = 0; pos < details.size(); ++pos) {
        const auto& d = details[pos];
        std::optional<ReasoningContent> part;
        switch (d.kind) {
            case ReasoningDetails::Kind::Text:
                // A text detail without text is skipped even if it has a signature, and then it
                // opens no group either.
                if (d.text) part = ReasoningContent::plain(*d.text, d.signature);
                break;
            case ReasoningDetails::Kind::Summary: part = ReasoningContent::summary(d.summary); break;
            case ReasoningDetails::Kind::Encrypted: part = ReasoningContent::encrypted(d.data); break;
        }
        if (!part) continue;
        std::size_t g;
        // Details without an id have nothing to join them by, so each becomes a group of its own.
        // An empty string does count as an id, and details that share it are merged.
        if (!d.id) {
            g = groups.size();
            groups.push_back(Group{std::nullopt, {}});
        } else if (auto it = by_id.find(*d.id); it != by_id.end()) {
            g = it->second;
        } else {
            g = groups.size();
            by_id.emplace(*d.id, g);
            groups.push_back(Group{d.id, {}});
        }
        // A detail without an index is ordered by its place in the whole list. For id a with index
        // 1, id b with index 0 and id a with index 0, the groups come out as a, b, and within a
        // the third detail precedes the first.
        groups[g].entries.push_back(Entry{d.index.value_or(pos), pos, std::move(*part)});
    }
    std::vector<Reasoning> out;
    for (auto& g : groups) {
        std::stable_sort(g.entries.begin(), g.entries.end(), [](const Entry& a, const Entry& b) {
            // Equal indexes fall back to arrival order, so repeated index values keep the parts as
            // they came.
            return a.order != b.order ? a.order < b.order : a.position < b.position;
        });
        Reasoning r;
        r.id = g.id;
        for (auto& e : g.entries) r.content.push_back(std::move(e.part));
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace

// ---- records

Usage read_usage(const Value& v) {
    const njson& j = v.raw();
    if (!j.is_object()) invalid(j, "struct Usage");
    Usage u;
    u.prompt_tokens = u64(need(j, "prompt_tokens"));
    // The only one of the three main counts that may be missing. It then reads as 0, which
    // to_neutral takes as a cue to derive the output from the total.
    u.completion_tokens = u64_or(j, "completion_tokens", 0);
    u.total_tokens = u64(need(j, "total_tokens"));
    if (auto c = j.find("cost"); c != j.end() && !c->is_null()) {
        if (!c->is_number()) invalid(*c, "f64");
        u.cost = c->get<double>();
    }
    if (auto p = j.find("prompt_tokens_details"); p != j.end() && !p->is_null()) {
        if (!p->is_object()) invalid(*p, "struct PromptTokensDetails");
        u.prompt_tokens_details = PromptTokensDetails{u64_or(*p, "cached_tokens", 0), u64_or(*p, "cache_write_tokens", 0)};
    }
    if (auto c = j.find("completion_tokens_details"); c != j.end() && !c->is_null()) {
        if (!c->is_object()) invalid(*c, "struct CompletionTokensDetails");
        // The cached counts above default to 0, but reasoning_tokens is required once its block
        // exists: an empty object fails the usage and, with it, the whole completion record.
        u.completion_tokens_details = CompletionTokensDetails{u64(need(*c, "reasoning_tokens"))};
    }
    return u;
}

Value to_value(const Usage& u) { return Value(usage_tree(u)); }

kiln_core::Usage to_neutral(const Usage& u) {
    kiln_core::Usage n;
    n.input_tokens = u.prompt_tokens;
    // A completion count of 0 is replaced by what the total leaves over: prompt 10, completion 0
    // and total 25 give 15. The comparison guards the unsigned subtraction, so a total of 10 or
    // less gives 0 instead of wrapping around to a huge number.
    n.output_tokens = u.completion_tokens != 0 ? u.completion_tokens
                                               : (u.total_tokens > u.prompt_tokens ? u.total_tokens - u.prompt_tokens : 0);
    n.total_tokens = u.total_tokens;
    if (u.prompt_tokens_details) {
        n.cache_read_input_tokens = u.prompt_tokens_details->cached_tokens;
        n.cache_creation_input_tokens = u.prompt_tokens_details->cache_write_tokens;
    }
    if (u.completion_tokens_details) n.reasoning_tokens = u.completion_tokens_details->reasoning_tokens;
    return n;
}

CompletionResponse read_completion_response(const Value& v) {
    const njson& j = v.raw();
    if (!j.is_object()) invalid(j, "struct CompletionResponse");
    CompletionResponse r;
    r.id = str(need(j, "id"));
    r.object = str(need(j, "object"));
    r.created = u64(need(j, "created"));
    r.model = str(need(j, "model"));
    const njson& choices = need(j, "choices");
    std::vector<openai::Choice> read = read_choices(Value(choices), finishes_by_length);
    // Pairs typed and raw choices by position, which relies on read_choices returning one entry
    // per array element in the same order.
    for (std::size_t i = 0; i < read.size(); ++i) r.choices.push_back(read_choice(choices[i], std::move(read[i])));
    r.system_fingerprint = opt_str(j, "system_fingerprint");
    r.provider = opt_str(j, "provider");
    r.service_tier = opt_str(j, "service_tier");
    if (auto u = j.find("usage"); u != j.end() && !u->is_null()) r.usage = read_usage(Value(*u));
    return r;
}

Value to_value(const CompletionResponse& r) {
    // Absent finish reasons, fingerprint and usage are written as null, whereas logprobs, provider
    // and service_tier are left out when absent. Code that reads the raw record has to allow for
    // both forms.
    njson choices = njson::array();
    for (const auto& c : r.choices) {
        njson o{{"index", c.index},
                {"native_finish_reason", opt(c.native_finish_reason)},
                {"message", openai::to_value(c.message).raw()},
                {"finish_reason", opt(c.finish_reason)}};
        if (c.logprobs) o["logprobs"] = c.logprobs->raw();
        choices.push_back(std::move(o));
    }
    njson o{{"id", r.id},
            {"object", r.object},
            {"created", r.created},
            {"model", r.model},
            {"choices", std::move(choices)},
            {"system_fingerprint", opt(r.system_fingerprint)},
            {"usage", r.usage ? usage_tree(*r.usage) : njson(nullptr)}};
    if (r.provider) o["provider"] = *r.provider;
    if (r.service_tier) o["service_tier"] = *r.service_tier;
    return Value(std::move(o));
}

// ---- finish reasons

FinishReason map_native_finish_reason(std::string_view text) {
    // Lower-casing serves the comparison only: "MAX_TOKENS" maps to Length, while an unknown
    // reason such as "Paused" is passed on with its original capitals.
    const std::string t = ascii_lower(text);
    using FK = FinishReason::Kind;
    if (t == "stop" || t == "end_turn" || t == "complete" || t == "completed" || t == "stop_sequence") return FinishReason::of(FK::Stop);
    if (t == "length" || t == "max_tokens" || t == "model_length" || t == "max_output_tokens") return FinishReason::of(FK::Length);
    if (t == "tool_calls" || t == "tool_use" || t == "function_call") return FinishReason::of(FK::ToolCalls);
    if (t == "content_filter" || t == "safety" || t == "spii" || t == "blocklist" || t == "prohibited_content") {
        return FinishReason::of(FK::ContentFilter);
    }
    return FinishReason::other_reason(std::string(text));
}

std::optional<FinishReason> choice_finish_reason(const std::optional<std::string>& finish,
                                                 const std::optional<std::string>& native) {
    // The finish reason takes precedence whenever it is not empty, even if the native one says
    // something else: "stop" with a native "max_tokens" is mapped from "stop" alone.
    if (filled(finish)) return map_openai_finish_reason(*finish);
    if (filled(native)) return map_native_finish_reason(*native);
    return std::nullopt;
}

// ---- request side

std::vector<Message> messages_from_chat_message(const kiln_core::Message& message) {
    // A message that is neither system nor user is taken to be an assistant message. The result
    // may be empty or hold several messages, so callers append a list and not a single message.
    if (const auto* s = std::get_if<kiln_core::SystemMessage>(&message)) return {Message::system(s->content)};
    if (const auto* u = std::get_if<kiln_core::UserMessage>(&message)) return user_messages(u->content);
    return assistant_messages(std::get<kiln_core::AssistantMessage>(message));
}

CompletionRequest build_completion_request(const OpenAIRequestParams& p) {
    const kiln_core::CompletionRequest& req = p.request;
    CompletionRequest out;
    out.model = req.model ? *req.model : p.model;
    // The preamble goes in before the history, which makes it the first system message and
    // therefore the one finalize_request_body marks when prompt caching is on.
    if (req.preamble) out.messages.push_back(Message::system(*req.preamble));
    try {
        for (const auto& m : req.chat_history_with_documents()) {
            for (auto& converted : messages_from_chat_message(m)) out.messages.push_back(std::move(converted));
        }
    } catch (const MessageError& e) {
        // The Flavour hook is declared to throw CompletionError, so the conversion failure is
        // translated here and does not leave as a MessageError.
        throw CompletionError::request(e.conversion_error());
    }
    if (req.tool_choice) out.tool_choice = tool_choice_from(*req.tool_choice);
    for (const auto& t : req.tools) {
        out.tools.push_back(function_tool(t, p.strict_tools));
    }
    std::optional<Value> extra = req.additional_params;
    if (req.output_schema) {
        // The output schema has no field of its own in the request. It travels as response_format
        // among the additional params and is merged with the caller's own params when there are
        // some.
        auto [name, clean] = structured_output_schema(*req.output_schema);
        Value format(njson{{"response_format",
                            {{"type", "json_schema"},
                             {"json_schema", {{"name", name}, {"strict", true}, {"schema", std::move(clean.raw())}}}}}});
        extra = extra ? json_utils::merge(std::move(*extra), std::move(format)) : std::move(format);
    }
    out.additional_params = std::move(extra);
    out.temperature = req.temperature;
    out.max_tokens = req.max_tokens;
    return out;
}

void finalize_request_body(Value& body, const OpenRouterExt& ext) {
    njson& b = body.raw();
    // A body that is not an object, or that has no messages array, is returned unchanged instead
    // of failing.
    if (!b.is_object()) return;
    auto messages = b.find("messages");
    if (messages == b.end() || !messages->is_array()) return;
    if (ext.cache_system_prompt) {
        for (auto& m : *messages) {
            if (!m.is_object()) continue;
            auto role = m.find("role");
            if (role == m.end() || *role != "system") continue;
            const njson marker{{"type", "ephemeral"}};
            // The content "Hi" becomes a list with one text part "Hi" that carries the marker,
            // because a plain string has nowhere to hold it; in an existing list the last part
            // gets it. Missing content, an empty list or a last part that is not an object stays
            // unmarked, and the search still ends at this message.
            if (auto c = m.find("content"); c != m.end()) {
                if (c->is_string()) {
                    *c = njson::array({{{"type", "text"}, {"text", c->get<std::string>()}, {"cache_control", marker}}});
                } else if (c->is_array() && !c->empty() && c->back().is_object()) {
                    c->back()["cache_control"] = marker;
                }
            }
            break;  // only the first system message
        }
    }
    for (auto& m : *messages) {
        if (!m.is_object()) continue;
        auto role = m.find("role");
        if (role == m.end() || *role != "assistant") continue;
        auto rc = m.find("reasoning_content");
        if (rc == m.end()) continue;
        // Renames the key on each assistant message, whether or not caching is on. The value is
        // moved out before erase invalidates the iterator, and a "reasoning" value already there
        // is replaced.
        njson value = std::move(*rc);
        m.erase(rc);
        m["reasoning"] = std::move(value);
    }
}

// ---- response side

AdditionalParams response_image_params() {
    // The result of make is dereferenced without a check, which holds as long as make accepts this
    // fixed object.
    return *AdditionalParams::make(Value(njson{{"openrouter", {{"response_only", true}, {"source", "assistant.images"}}}}));
}

kiln_core::Image response_image_to_assistant_content(std::string_view url) {
    kiln_core::Image img;
    img.additional_params = response_image_params();
    constexpr std::string_view kData = "data:";
    constexpr std::string_view kBase64 = ";base64,";
    if (url.starts_with(kData)) {
        const auto rest = url.substr(kData.size());
        // For "data:image/png;base64,AAAA" the rest starts at "image/png", the marker is found at
        // 9, and the payload "AAAA" begins 8 characters later. A data URL without ";base64," is
        // kept whole as an ordinary URL.
        if (const auto at = rest.find(kBase64); at != std::string_view::npos) {
            img.media_type = image_media_type_from_mime(rest.substr(0, at));
            img.data = DocumentSourceKind::base64(std::string(rest.substr(at + kBase64.size())));
            return img;
        }
    }
    img.data = DocumentSourceKind::url(std::string(url));
    return img;
}

kiln_core::CompletionResponse normalize(CompletionResponse response, std::string provider) {
    if (response.choices.empty()) throw CompletionError::response("Response contained no choices");
    // Only the first choice is used; further ones survive only in the raw record.
    Choice& c = response.choices.front();
    auto* m = std::get_if<AssistantMessage>(&c.message);
    if (!m) throw CompletionError::response("Response did not contain a valid message or tool call");
    std::optional<FinishReason> finish = choice_finish_reason(c.finish_reason, c.native_finish_reason);

    std::vector<kiln_core::AssistantContent> items;
    for (auto& r : grouped_reasoning(m->reasoning_details)) items.push_back(std::move(r));
    // The plain reasoning text is a fallback for when the details yielded nothing, so the same
    // reasoning is not listed twice. Testing items works only because nothing but reasoning has
    // been added so far.
    if (items.empty() && m->reasoning_content) items.push_back(Reasoning::make_with_signature(*m->reasoning_content, std::nullopt));
    bool any_text = false;
    for (const auto& part : m->content) {
        const std::string& t = std::holds_alternative<TextPart>(part) ? std::get<TextPart>(part).text
                                                                       : std::get<RefusalPart>(part).refusal;
        // Empty parts are still added to the answer but do not count as text, so a separate
        // refusal is used when the content holds only empty strings.
        any_text = any_text || !t.empty();
        items.push_back(kiln_core::AssistantContent::text(t));
    }
    if (!any_text && m->refusal && !m->refusal->empty()) items.push_back(kiln_core::AssistantContent::text(*m->refusal));
    bool has_call = false;
    for (const auto& call : m->tool_calls) {
        items.push_back(kiln_core::AssistantContent::tool_call(call.id, call.function.name, call.function.arguments));
        has_call = true;
    }
    for (const auto& img : m->images) items.push_back(response_image_to_assistant_content(img.url));

    // An answer stopped by length or by a content filter may be empty, and the caller then gets an
    // empty choice with that finish reason. With any other reason, or none, an empty answer is an
    // error.
    const bool cut = finish && (finish->kind == FinishReason::Kind::Length || finish->kind == FinishReason::Kind::ContentFilter);
    if (items.empty() && !cut) throw CompletionError::response("Response contained no message or tool call (empty)");
    // Only Stop is corrected when tool calls are present. Length and ContentFilter remain, so the
    // caller can still see that the calls may be incomplete.
    if (finish && finish->kind == FinishReason::Kind::Stop && has_call) finish = FinishReason::of(FinishReason::Kind::ToolCalls);

    kiln_core::CompletionResponse out;
    out.choice = std::move(items);
    out.usage = response.usage ? to_neutral(*response.usage) : kiln_core::Usage{};
    out.provider = std::move(provider);
    // The record requires an id and a model but allows empty strings, which are turned into absent
    // values here.
    auto non_empty = [](std::string s) { return s.empty() ? std::nullopt : std::optional<std::string>(std::move(s)); };
    out = std::move(out).with_optional_response_id(non_empty(std::move(response.id))).with_optional_model(non_empty(std::move(response.model)));
    out.finish_reason = std::move(finish);
    return out;
}

// ---- streamed reasoning details

std::optional<Reasoning> streaming_detail_reasoning(const Value& detail) {
    try {
        ReasoningDetails d = read_reasoning_detail(detail);
        // Only encrypted details become a reasoning item here; text and summary details yield
        // nothing. A detail that cannot be read is ignored as well, so it does not end the stream.
        if (d.kind != ReasoningDetails::Kind::Encrypted) return std::nullopt;
        Reasoning r;
        r.id = d.id;
        r.content.push_back(ReasoningContent::encrypted(std::move(d.data)));
        return r;
    } catch (const json::DecodeError&) {
        return std::nullopt;
    }
}

std::optional<std::string> streaming_reasoning_signature(const Value& detail) {
    try {
        ReasoningDetails d = read_reasoning_detail(detail);
        // Looks only at text details, while streaming_detail_reasoning accepts only encrypted
        // ones, so at most one of the two gives a result for the same detail.
        if (d.kind == ReasoningDetails::Kind::Text && d.signature && !d.signature->empty()) return d.signature;
    } catch (const json::DecodeError&) {
    }
    return std::nullopt;
}

}  // namespace velmora::kiln_core::providers::openai::openrouter

namespace velmora::kiln_core::providers::openai {

Flavour openrouter_flavour(openrouter::OpenRouterExt ext) {
    namespace orr = openrouter;
    Flavour f;
    f.provider_name = "openrouter";
    f.build_request = [ext](const OpenAIRequestParams& params) {
        // The params arrive as const, so a copy takes the change: the strict setting of the
        // OpenRouter options replaces the one body_for took from the model.
        OpenAIRequestParams p = params;
        p.strict_tools = ext.strict_tools;
        return orr::build_completion_request(p);
    };
    f.finalize_request_body = [ext](Value& body) { orr::finalize_request_body(body, ext); };
    f.read_body = [](std::string_view text) -> std::variant<DecodedResponse, std::string> {
        // Parsing stays outside the try block, so text that is not valid JSON fails at once and is
        // not searched for an error envelope.
        const Value tree = parse_strict(text);
        std::optional<orr::CompletionResponse> record;
        try {
            record = orr::read_completion_response(tree);
        } catch (const json::DecodeError&) {
        }
        // The envelope is tried only after the body failed to read as a completion. If it is
        // neither, the general message below replaces the specific reading error, and
        // send_completion reports it as a JSON error.
        if (!record) {
            if (auto message = error_envelope_message(tree)) return std::move(*message);
            walk::tree::fail("data did not match any variant of untagged enum ApiResponse");
        }
        auto shared = std::make_shared<orr::CompletionResponse>(std::move(*record));
        DecodedResponse d;
        d.record = orr::to_value(*shared);
        d.response_id = shared->id;
        d.model = shared->model;
        d.usage = shared->usage ? orr::to_neutral(*shared->usage) : kiln_core::Usage{};
        // Moves the shared record out, so it may be called once, and the raw value, ids and usage
        // above have to be taken before that.
        d.normalize = [shared] { return orr::normalize(std::move(*shared), "openrouter"); };
        return d;
    };
    f.profile = internal::OpenAICompatibleProfile::openai("openrouter");
    // Uses the same choice of reason as whole answers do, including the fallback to the native
    // one. With neither reason present the result stays empty, and the text of a reason is passed
    // along only for Other.
    f.profile.map_streaming_finish_reason = [](const std::optional<std::string>& finish,
                                               const std::optional<std::string>& native) -> CompatibleFinishReason {
        auto reason = orr::choice_finish_reason(finish, native);
        if (!reason) return {};
        using SK = StreamedFinishReason::Kind;
        switch (reason->kind) {
            case FinishReason::Kind::Stop: return {StreamedFinishReason{SK::Stop, {}}};
            case FinishReason::Kind::Length: return {StreamedFinishReason{SK::Length, {}}};
            case FinishReason::Kind::ToolCalls: return {StreamedFinishReason{SK::ToolCalls, {}}};
            case FinishReason::Kind::ContentFilter: return {StreamedFinishReason{SK::ContentFilter, {}}};
            default: return {StreamedFinishReason{SK::Other, reason->other}};
        }
    };
    f.profile.streaming_detail_reasoning = orr::streaming_detail_reasoning;
    f.profile.streaming_reasoning_signature = orr::streaming_reasoning_signature;
    // Reading and writing back reduces the streamed usage to the known fields and throws on
    // malformed counts. The result has the form usage_to_neutral expects below, and zero_usage is
    // written the same way.
    f.profile.read_usage = [](const Value& v) { return orr::to_value(orr::read_usage(v)); };
    f.profile.usage_to_neutral = [](const Value& v) { return orr::to_neutral(orr::read_usage(v)); };
    f.profile.zero_usage = orr::to_value(orr::Usage{});
    return f;
}

}  // namespace velmora::kiln_core::providers::openai
