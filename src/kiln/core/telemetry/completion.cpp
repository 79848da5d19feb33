/*
 * Records a model call on a telemetry span: operation, provider and model, then messages, answer,
 * response ids and token counts as gen_ai fields. The builder's build() picks the span, adopting
 * the current one when it declares the parent marker and the required fields, and otherwise making
 * a child of it. The record functions then write to the span their caller passes. Messages are
 * turned into JSON text by small part writers shared by input, output and system instructions. The
 * shared mutable state is the mutex-guarded set of callsites already warned about.
 */
#include "kiln/core/telemetry/completion.hpp"

#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "core/base64_util.hpp"

namespace velmora::kiln_core::telemetry {
namespace {

using json::Writer;

// Built once, on first use, and indexed by the enum's value, so repeated calls for one operation
// return the same object. The marker is not added here, unlike in completion_parent_callsite.
const Callsite& completion_callsite(CompletionOperation op) {
    static const std::array<Callsite, 5> sites = [] {
        std::array<Callsite, 5> s;
        for (int i = 0; i < 5; ++i) {
            s[i].name = std::string(operation_name(static_cast<CompletionOperation>(i)));
            s[i].target = std::string(kCompletionTarget);
            s[i].level = log::Level::Info;
            for (auto f : kRequiredFields) s[i].fields.emplace_back(f);
        }
        return s;
    }();
    return sites[static_cast<std::size_t>(op)];
}

// Guards the set below, which build() may reach from several threads. Entries are never removed.
std::mutex near_miss_mu;
std::set<const Callsite*>& near_miss_warned() {
    static std::set<const Callsite*> s;
    return s;
}

void text_part(Writer& w, std::string_view type, std::string_view content) {
    w.begin_object();
    w.key("type");
    w.string(type);
    w.key("content");
    w.string(content);
    w.end_object();
}

// The media mapping; false (nothing written) for a source with no part.
bool media_part(Writer& w, std::string_view modality, std::optional<std::string_view> mime, const DocumentSourceKind& src) {
    using K = DocumentSourceKind::Kind;
    // Must come before begin_object: callers take false to mean that the writer is untouched, and
    // image_part_json turns it into nullopt.
    if (src.kind == K::Unknown) return false;
    // A plain string source becomes an ordinary text part, so its modality and mime type are
    // dropped.
    if (src.kind == K::String) {
        text_part(w, "text", src.text);
        return true;
    }
    w.begin_object();
    w.key("type");
    w.string(src.kind == K::Url ? "uri" : src.kind == K::FileId ? "file" : "blob");
    if (mime) {
        w.key("mime_type");
        w.string(*mime);
    }
    w.key("modality");
    w.string(modality);
    switch (src.kind) {
        case K::Url: w.key("uri"); w.string(src.text); break;
        case K::FileId: w.key("file_id"); w.string(src.text); break;
        case K::Base64: w.key("content"); w.string(src.text); break;
        // Raw bytes are encoded here, while a Base64 source is written as it stands; both carry
        // the type "blob".
        default: w.key("content"); w.string(base64_util::encode(std::span<const std::uint8_t>(src.bytes))); break;
    }
    w.end_object();
    return true;
}

template <class M>
bool media(Writer& w, std::string_view modality, const M& m) {
    std::optional<std::string_view> mime;
    if (m.media_type) mime = mime_type(*m.media_type);
    return media_part(w, modality, mime, m.data);
}

void assistant_parts(Writer& w, const AssistantContent& c) {
    if (const auto* t = std::get_if<Text>(&c)) {
        text_part(w, "text", t->text);
    } else if (const auto* call = std::get_if<ToolCall>(&c)) {
        w.begin_object();
        w.key("type");
        w.string("tool_call");
        w.key("id");
        w.string(call->id.str());
        w.key("name");
        w.string(call->function.name);
        w.key("arguments");
        w.value(call->function.arguments);
        w.end_object();
    } else if (const auto* r = std::get_if<Reasoning>(&c)) {
        // One reasoning part per content item, so a Reasoning without content adds nothing to the
        // parts array.
        for (const auto& item : r->content) text_part(w, "reasoning", item.text);
    } else {
        // The last branch assumes an Image; another alternative added to AssistantContent would
        // make std::get throw std::bad_variant_access.
        media(w, "image", std::get<Image>(c));
    }
}

// Text stays a JSON string even when it looks like JSON: the text 42 gives "42", not a number. An
// image is rendered to JSON text and parsed back, because the caller needs a value rather than
// direct output. Returns nullopt for an image whose source has no part.
std::optional<Value> tool_result_value(const ToolResultContent& c) {
    if (const auto* t = std::get_if<Text>(&c)) return Value(nlohmann::json(t->text));
    if (const auto* j = std::get_if<ToolResultJson>(&c)) return j->value;
    auto text = image_part_json(std::get<Image>(c));
    if (!text) return std::nullopt;
    return Value::parse(*text);
}

void user_part(Writer& w, const UserContent& c) {
    std::visit(
        [&](const auto& p) {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, Text>) {
                text_part(w, "text", p.text);
            } else if constexpr (std::is_same_v<P, ToolResult>) {
                // Values are collected before anything is written, because the shape of the
                // response depends on how many remain once images without a part are skipped.
                std::vector<Value> values;
                for (const auto& rc : p.content) {
                    if (auto v = tool_result_value(rc)) values.push_back(std::move(*v));
                }
                w.begin_object();
                w.key("type");
                w.string("tool_call_response");
                w.key("id");
                w.string(p.call.str());
                w.key("response");
                // A single value is written bare, without a wrapper; for none or several the whole
                // vector is written.
                if (values.size() == 1) w.value(values[0]);
                else json::write(w, values);
                w.end_object();
            } else if constexpr (std::is_same_v<P, Image>) {
                media(w, "image", p);
            } else if constexpr (std::is_same_v<P, Audio>) {
                media(w, "audio", p);
            } else if constexpr (std::is_same_v<P, Video>) {
                media(w, "video", p);
            } else {
                media(w, "document", p);
            }
        },
        static_cast<const UserContent::variant&>(c));
}

}  // namespace

// Declares the marker plus the same kRequiredFields that build() checks, so a current span made
// from this callsite is adopted rather than given a child.
Callsite completion_parent_callsite(std::string name, std::string target, log::Level level) {
    Callsite c{std::move(name), std::move(target), level, {std::string(kCompletionParentMarker)}};
    for (auto f : kRequiredFields) c.fields.emplace_back(f);
    return c;
}

// The names follow the enum's order, since its value is the index. A new operation needs its name
// here, and a larger array size and loop bound in completion_callsite.
std::string_view operation_name(CompletionOperation op) {
    static constexpr std::string_view names[] = {"chat", "chat_streaming", "generate_content", "interactions",
                                                 "interactions_streaming"};
    return names[static_cast<std::size_t>(op)];
}

// Replaces an earlier value; with recording off or no preamble it becomes nullopt and build()
// leaves the field out.
CompletionSpanBuilder CompletionSpanBuilder::system_instructions(const std::optional<std::string>& preamble,
                                                                 bool record_content) && {
    system_instructions_text = system_instructions_json(preamble, record_content);
    return std::move(*this);
}

Span CompletionSpanBuilder::build() && {
    Span current = Span::current();
    if (current.declares(kCompletionParentMarker)) {
        std::vector<std::string_view> missing;
        for (auto f : kRequiredFields) {
            if (!current.declares(f)) missing.push_back(f);
        }
        // Adoption fills in the existing span and returns it, so no child is created and the span
        // keeps its own callsite.
        if (missing.empty()) {
            current.record("gen_ai.operation.name", std::string(operation_name(operation)));
            current.record("gen_ai.provider.name", provider_name);
            current.record("gen_ai.request.model", request_model);
            if (system_instructions_text) current.record("gen_ai.system_instructions", *system_instructions_text);
            return current;
        }
        bool first = false;
        {
            std::lock_guard lk(near_miss_mu);
            // insert reports true only the first time a callsite is seen, so a span declared
            // incompletely warns once, however often it is entered. The lock ends with this block
            // and is not held while logging.
            first = near_miss_warned().insert(current.callsite()).second;
        }
        if (first) {
            std::string list = "[";
            for (std::size_t i = 0; i < missing.size(); ++i) {
                // Builds a quoted list: missing fields a and b give ["a", "b"].
                list += (i ? ", \"" : "\"") + std::string(missing[i]) + "\"";
            }
            list += "]";
            log::event(log::Level::Warn, "kiln_core::telemetry",
                       "completion-parent span declares the marker but not every required field and is not adopted; "
                       "provider telemetry lands on a fresh child span instead — declare the span with "
                       "`kiln_core::telemetry::completion_parent_span!`",
                       {{"marker", std::string(kCompletionParentMarker)}, {"missing_fields", list}});
        }
    }
    // Reached both without the marker and after a near miss; in either case the new span is a
    // child of the current one.
    Span span = Span::make(completion_callsite(operation), current);
    span.record("gen_ai.operation.name", std::string(operation_name(operation)));
    span.record("gen_ai.provider.name", provider_name);
    span.record("gen_ai.request.model", request_model);
    if (system_instructions_text) span.record("gen_ai.system_instructions", *system_instructions_text);
    return span;
}

// An empty preamble still counts as present and gives one text part with empty content; only an
// absent one gives nullopt.
std::optional<std::string> system_instructions_json(const std::optional<std::string>& preamble, bool record_content) {
    if (!record_content || !preamble) return std::nullopt;
    std::string out;
    json::TextWriter w(out);
    w.begin_array();
    text_part(w, "text", *preamble);
    w.end_array();
    return out;
}

std::optional<std::string> image_part_json(const Image& image) {
    std::string out;
    json::TextWriter w(out);
    if (!media(w, "image", image)) return std::nullopt;
    return out;
}

void record_model_input(const Span& span, const std::vector<Message>& messages, bool record_content) {
    // Checked first so that no message is serialized when the result would be thrown away.
    if (!record_content || !span.enabled()) return;
    std::string out;
    json::TextWriter w(out);
    w.begin_array();
    for (const auto& m : messages) {
        w.begin_object();
        w.key("role");
        // Roles come from the variant index while the branches below go by type. Reordering
        // Message's alternatives would still compile but label the parts with the wrong role.
        w.string(m.index() == 0 ? "system" : m.index() == 1 ? "user" : "assistant");
        w.key("parts");
        w.begin_array();
        if (const auto* s = std::get_if<SystemMessage>(&m)) {
            text_part(w, "text", s->content);
        } else if (const auto* u = std::get_if<UserMessage>(&m)) {
            for (const auto& c : u->content) user_part(w, c);
        } else {
            for (const auto& c : std::get<AssistantMessage>(m).content) assistant_parts(w, c);
        }
        w.end_array();
        w.end_object();
    }
    w.end_array();
    span.record("gen_ai.input.messages", std::move(out));
}

// The whole answer becomes one assistant message inside an array, even when contents is empty.
void record_model_output(const Span& span, const std::vector<AssistantContent>& contents, bool record_content) {
    if (!record_content || !span.enabled()) return;
    bool tool_call = false;
    std::string out;
    json::TextWriter w(out);
    w.begin_array();
    w.begin_object();
    w.key("role");
    w.string("assistant");
    w.key("parts");
    w.begin_array();
    for (const auto& c : contents) {
        tool_call = tool_call || std::holds_alternative<ToolCall>(c);
        assistant_parts(w, c);
    }
    w.end_array();
    w.key("finish_reason");
    // Written after the parts because the flag is known only once they have all been seen. The
    // contents carry no finish reason, so an answer without a tool call says "unknown".
    w.string(tool_call ? "tool_call" : "unknown");
    w.end_object();
    w.end_array();
    span.record("gen_ai.output.messages", std::move(out));
}

// Takes no record_content flag: the id and model are recorded even when message content is not. An
// absent value leaves its field unset.
void record_response_metadata(const Span& span, const ProviderResponseExt& response) {
    if (!span.enabled()) return;
    if (response.response_id) span.record("gen_ai.response.id", *response.response_id);
    if (response.response_model) span.record("gen_ai.response.model", *response.response_model);
}

void record_token_usage(const Span& span, const Usage& usage) {
    // All-zero usage is treated as not reported and records nothing. Once one count is nonzero all
    // six are written: 12 input tokens and nothing else records 12 and five zeros.
    if (!span.declares_any() || usage.all_zero()) return;
    const std::pair<std::string_view, std::uint64_t> pairs[] = {
        {"gen_ai.usage.input_tokens", usage.input_tokens},
        {"gen_ai.usage.output_tokens", usage.output_tokens},
        {"gen_ai.usage.cache_read.input_tokens", usage.cache_read_input_tokens},
        {"gen_ai.usage.cache_creation.input_tokens", usage.cache_creation_input_tokens},
        {"gen_ai.usage.tool_use_prompt_tokens", usage.tool_use_prompt_tokens},
        {"gen_ai.usage.reasoning_tokens", usage.reasoning_tokens},
    };
    for (const auto& [field, n] : pairs) span.record(field, n);
}

}  // namespace velmora::kiln_core::telemetry
