/*
 * Turns Anthropic's server-sent stream frames into the provider-neutral items of a streamed
 * completion, and builds the request body that asks for such a stream. A frame is either read into
 * a StreamingEvent by classify and handed to interpret, or taken straight through interpret_frame
 * or text_frame when it is a plain content delta. Both routes meet in interpret_delta. The adapter
 * keeps state between frames: the open tool call, thinking block and server tool inputs, plus the
 * ids and token counts from message_start. Frames must therefore arrive in stream order, and an
 * error event silences everything after it.
 */
#include "kiln/core/providers/anthropic/streaming.hpp"

#include <nlohmann/json.hpp>

#include "kiln/core/completion/json_walk.hpp"
#include "kiln/core/providers/internal/frame_reader.hpp"
#include "kiln/core/providers/openai/response.hpp"
#include "kiln/core/telemetry/completion.hpp"
#include "kiln/core/telemetry/log.hpp"

namespace velmora::kiln_core::providers::anthropic {
namespace {

using njson = nlohmann::json;
using walk::tree::fail;
using walk::tree::invalid;
using walk::tree::need;
using walk::tree::str;

constexpr std::string_view kTarget = "kiln_core::providers::anthropic::streaming";
// The position of a name here is cast straight to StreamingEvent::Kind, so this order must match
// the enumerators. For example, "ping" is found at 6 and becomes the kind with value 6. Reordering
// or inserting on one side alone would mislabel events.
constexpr std::string_view kKinds[] = {"message_start", "content_block_start", "content_block_delta",
                                       "content_block_stop", "message_delta", "message_stop", "ping", "error"};
// Block indexes of one answer are unique, so text and reasoning share a lane.
constexpr std::uint8_t kLane = 0;

// Takes a non-negative number whether the JSON library stored it as signed or unsigned. A value
// such as -1 or 2.0 ends in invalid, because neither branch accepts it.
std::uint64_t u64_of(const njson& j) {
    if (j.is_number_unsigned()) return j.get<std::uint64_t>();
    if (j.is_number_integer() && j.get<std::int64_t>() >= 0) return j.get<std::uint64_t>();
    invalid(j, "u64");
}
// Treats an explicit null like a missing key, so the optional readers built on it give nullopt for
// both. The pointer refers into the object passed in and lives no longer than it.
const njson* present(const njson& o, const char* k) {
    auto it = o.find(k);
    return it == o.end() || it->is_null() ? nullptr : &*it;
}
std::optional<std::uint64_t> opt_u64(const njson& o, const char* k) {
    if (const njson* v = present(o, k)) return u64_of(*v);
    return std::nullopt;
}
std::optional<std::string> opt_str(const njson& o, const char* k) {
    if (const njson* v = present(o, k)) return str(*v);
    return std::nullopt;
}
const njson& object_of(const njson& j, std::string_view what) {
    if (!j.is_object()) invalid(j, what);
    return j;
}

// Only output_tokens is demanded. The other counts stay empty when absent, which lets interpret
// tell "not reported" from a number and fill in what message_start gave.
PartialUsage read_partial_usage(const njson& j) {
    object_of(j, "struct PartialUsage");
    PartialUsage u;
    u.output_tokens = u64_of(need(j, "output_tokens"));
    u.input_tokens = opt_u64(j, "input_tokens");
    u.cache_creation_input_tokens = opt_u64(j, "cache_creation_input_tokens");
    if (const njson* c = present(j, "cache_creation")) u.cache_creation = read_cache_creation(*c);
    u.cache_read_input_tokens = opt_u64(j, "cache_read_input_tokens");
    if (const njson* d = present(j, "output_tokens_details")) u.output_tokens_details = read_output_tokens_details(*d);
    return u;
}

// Text, reasoning and metadata parts are keyed by block index, whereas tool calls use
// PartKey::Named with the id of their block. Start, delta and end of one block must build the same
// key to be joined.
PartKey block_key(std::uint64_t index) { return PartKey::Indexed(index, kLane); }

// Carries a whole block as the additional parameters of a text start, under the given key, so
// provider-specific content travels in the stream without an item type of its own.
RawStreamingChoice block_metadata(std::uint64_t index, std::string key, Value value) {
    return raw::TextStart{block_key(index), Value(njson{{std::move(key), std::move(value.raw())}})};
}

}  // namespace

// Builds the ordinary request as a tree and then edits it for streaming. Errors thrown while
// writing are rethrown as a CompletionError.
Value streaming_body(const AnthropicCompletionRequest& request) {
    json::TreeWriter w;
    try {
        write_request(w, request);
    } catch (const std::exception& e) {
        throw CompletionError::json_error(e.what());
    }
    Value body = w.take();
    // A reference into body, so the edits below change the value that is returned.
    njson& b = body.raw();
    if (b.is_object()) {
        b["stream"] = true;
        // tool_choice is kept only beside tools. With tools and no choice it becomes
        // {"type":"auto"}, an explicit choice is left alone, and without tools any choice is
        // removed.
        if (b.contains("tools")) {
            if (!b.contains("tool_choice")) b["tool_choice"] = njson{{"type", "auto"}};
        } else {
            b.erase("tool_choice");
        }
    }
    return body;
}

ContentDelta read_content_delta(const njson& j) {
    if (!j.is_object()) fail("content delta must be an object");
    auto t = j.find("type");
    if (t == j.end()) fail("content delta is missing a `type` field");
    if (!t->is_string()) fail("content delta `type` must be a string");
    const std::string& type = t->get_ref<const std::string&>();
    ContentDelta d;
    // Shared by the four string kinds: it demands that the member belonging to the type exists and
    // is a string, and names both in the error. An empty string is accepted.
    auto field = [&](ContentDelta::Kind kind, const char* name) {
        auto f = j.find(name);
        if (f == j.end() || !f->is_string()) fail("`" + type + "` content delta is missing a string `" + name + "` field");
        d.kind = kind;
        d.text = f->get<std::string>();
    };
    if (type == "text_delta") field(ContentDelta::Kind::Text, "text");
    else if (type == "input_json_delta") field(ContentDelta::Kind::InputJson, "partial_json");
    else if (type == "thinking_delta") field(ContentDelta::Kind::Thinking, "thinking");
    else if (type == "signature_delta") field(ContentDelta::Kind::Signature, "signature");
    else if (type == "citations_delta") {
        auto c = j.find("citation");
        if (c == j.end()) fail("`citations_delta` content delta is missing a `citation` field");
        d.kind = ContentDelta::Kind::Citations;
        d.citation = read_citation(Value(*c));
    } else {
        // An unknown delta type is no error. Its name is kept in text so that interpret_delta can
        // log it and go on with the stream.
        d.kind = ContentDelta::Kind::Other;
        d.text = type;
    }
    return d;
}

// The full read of one event: strict parse, look up the type, then read only the members that kind
// needs. Faults leave as errors, and the fields of other kinds keep their defaults.
StreamingEvent read_streaming_event(std::string_view text) {
    // Must stay alive for the whole function, since j and the references taken from it below point
    // into this tree.
    const Value tree = openai::parse_strict(text);
    const njson& j = object_of(tree.raw(), "internally tagged enum StreamingEvent");
    const std::string type = str(need(j, "type"));
    StreamingEvent e;
    std::size_t kind = 0;
    while (kind < std::size(kKinds) && kKinds[kind] != type) ++kind;
    if (kind == std::size(kKinds)) fail("unknown variant `" + type + "`");
    e.kind = static_cast<StreamingEvent::Kind>(kind);
    switch (e.kind) {
        case StreamingEvent::Kind::MessageStart:
            // A missing or null message leaves e.message empty, and interpret then skips the
            // event.
            if (const njson* m = present(j, "message")) {
                object_of(*m, "struct MessageStart");
                MessageStart s;
                s.id = str(need(*m, "id"));
                // The result is dropped here, as it is for the content blocks, stop_reason and
                // stop_sequence below. These reads serve only to reject a malformed message.
                str(need(*m, "role"));
                const njson& content = need(*m, "content");
                if (!content.is_array()) invalid(content, "a sequence");
                for (const auto& c : content) read_content(Value(c));
                s.model = str(need(*m, "model"));
                opt_str(*m, "stop_reason");
                opt_str(*m, "stop_sequence");
                s.usage = read_usage(Value(need(*m, "usage")));
                e.message = std::move(s);
            }
            break;
        case StreamingEvent::Kind::ContentBlockStart:
            e.index = u64_of(need(j, "index"));
            e.block = read_content(Value(need(j, "content_block")));
            break;
        case StreamingEvent::Kind::ContentBlockDelta:
            e.index = u64_of(need(j, "index"));
            e.delta = read_content_delta(need(j, "delta"));
            break;
        case StreamingEvent::Kind::ContentBlockStop: e.index = u64_of(need(j, "index")); break;
        case StreamingEvent::Kind::MessageDelta: {
            const njson& d = object_of(need(j, "delta"), "struct MessageDelta");
            e.stop_reason = opt_str(d, "stop_reason");
            e.stop_sequence = opt_str(d, "stop_sequence");
            e.usage = read_partial_usage(need(j, "usage"));
            break;
        }
        case StreamingEvent::Kind::Error: e.error = Value(need(j, "error")); break;
        // Kinds without a case here, ping and message_stop, carry nothing but their kind.
        default: break;
    }
    return e;
}

// Writes the final response as JSON. Absent optional counts appear as null, while absent strings,
// cache_creation and output_tokens_details are left out entirely, so a consumer must expect both
// forms.
Value to_value(const StreamingCompletionResponse& r) {
    json::TreeWriter w;
    auto opt_u = [&](const char* k, const std::optional<std::uint64_t>& v) {
        w.key(k);
        if (v) w.uint64(*v);
        else w.null();
    };
    auto opt_s = [&](const char* k, const std::optional<std::string>& v) {
        if (!v) return;
        w.key(k);
        w.string(*v);
    };
    w.begin_object();
    w.key("usage");
    w.begin_object();
    w.key("output_tokens");
    w.uint64(r.usage.output_tokens);
    opt_u("input_tokens", r.usage.input_tokens);
    opt_u("cache_creation_input_tokens", r.usage.cache_creation_input_tokens);
    if (r.usage.cache_creation) {
        w.key("cache_creation");
        write_cache_creation(w, *r.usage.cache_creation);
    }
    opt_u("cache_read_input_tokens", r.usage.cache_read_input_tokens);
    if (r.usage.output_tokens_details) {
        w.key("output_tokens_details");
        w.begin_object();
        w.key("thinking_tokens");
        w.uint64(r.usage.output_tokens_details->thinking_tokens);
        w.end_object();
    }
    w.end_object();
    opt_s("stop_reason", r.stop_reason);
    opt_s("stop_sequence", r.stop_sequence);
    opt_s("message_id", r.message_id);
    opt_s("model", r.model);
    opt_s("provider_request_id", r.provider_request_id);
    w.end_object();
    return w.take();
}

namespace {
// Missing counts become 0, and the total adds the two cache counts to input and output. With input
// 10, output 5, cache read 100 and cache creation 20 the total is 135. Reasoning tokens are
// reported on their own and not added to it.
kiln_core::Usage neutral_usage(const PartialUsage& u) {
    kiln_core::Usage out;
    out.input_tokens = u.input_tokens.value_or(0);
    out.output_tokens = u.output_tokens;
    out.cache_read_input_tokens = u.cache_read_input_tokens.value_or(0);
    out.cache_creation_input_tokens = u.cache_creation_input_tokens.value_or(0);
    out.reasoning_tokens = u.output_tokens_details ? u.output_tokens_details->thinking_tokens : 0;
    out.total_tokens = out.input_tokens + out.output_tokens + out.cache_read_input_tokens + out.cache_creation_input_tokens;
    return out;
}
}  // namespace

// Keeps the response twice: as neutral fields for general use and as the full JSON in raw.
// finish_reason is set only when a stop reason came with the response.
StreamFinal to_stream_final(const std::string& provider, const StreamingCompletionResponse& r) {
    StreamFinal f = StreamFinal::make(provider, neutral_usage(r.usage))
                        .with_optional_response_id(r.message_id)
                        .with_optional_provider_request_id(r.provider_request_id)
                        .with_optional_model(r.model);
    if (r.stop_reason) f.finish_reason = map_finish_reason(*r.stop_reason);
    f.raw = to_value(r);
    return f;
}

namespace {

// A content delta of one of the string kinds, read in one pass; false when
// the frame needs the full read (which then gives the same event or the error).
// `text_span`, when given, receives where the chosen text lies in the frame.
bool read_delta_fast(std::string_view text, std::uint64_t& index, ContentDelta& d, std::size_t* text_span = nullptr) {
    using R = internal::FrameReader;
    R r(text);
    if (!r.begin_object()) return false;
    // These record which required members were met, since JSON members may come in any order.
    // Without all three the frame is left to the full read.
    bool typed = false, indexed = false, delta = false;
    std::string_view delta_type;
    std::optional<std::string> field_name;  // the delta's string member and its text
    std::string field;
    std::string_view k;
    while (r.next_key(k)) {
        bool ok = false;
        if (k == "type") {
            std::string_view type;
            ok = r.plain_string(type) && type == "content_block_delta";
            typed = true;
        } else if (k == "index") {
            ok = r.u64(index);
            indexed = true;
        } else if (k == "delta") {
            ok = r.begin_object();
            std::string_view dk;
            bool delta_typed = false;
            // Keys of the delta are kept with their text; the type picks one at the end.
            std::string texts[4];
            std::size_t spans[4][2] = {};
            bool seen[4] = {false, false, false, false};
            static constexpr std::string_view names[] = {"text", "partial_json", "thinking", "signature"};
            while (ok && r.next_key(dk)) {
                if (dk == "type") {
                    ok = r.plain_string(delta_type);
                    delta_typed = true;
                    continue;
                }
                std::size_t i = 0;
                while (i < 4 && names[i] != dk) ++i;
                if (i < 4) {
                    // Any other type there: the full read names the fault.
                    ok = r.peek() == R::Kind::String;
                    // The span covers the raw text between the quotes, end exclusive. With the
                    // opening quote at offset 40 and the text Hi, it runs from 41 to 43. It counts
                    // bytes as they stand in the frame, so escapes are not decoded in it.
                    spans[i][0] = r.pos() + 1;
                    ok = ok && r.string(texts[i]);
                    spans[i][1] = r.pos() - 1;
                    seen[i] = true;
                } else {
                    ok = r.scalar();
                }
            }
            // The loop above ends at the closing brace and also on a bad read, so failed() has to
            // be asked to tell them apart.
            ok = ok && !r.failed() && delta_typed;
            // Runs parallel to names and to the first four ContentDelta::Kind enumerators, because
            // one index serves all three. A "thinking_delta" gives 2, which picks texts[2] and the
            // kind with value 2.
            static constexpr std::string_view kinds[] = {"text_delta", "input_json_delta", "thinking_delta", "signature_delta"};
            std::size_t kind = 0;
            while (ok && kind < 4 && kinds[kind] != delta_type) ++kind;
            // The member matching the type must be present: a "text_delta" holding only "thinking"
            // fails here, and the full read then reports it.
            ok = ok && kind < 4 && seen[kind];
            if (ok) {
                d.kind = static_cast<ContentDelta::Kind>(kind);
                d.text = std::move(texts[kind]);
                if (text_span) {
                    text_span[0] = spans[kind][0];
                    text_span[1] = spans[kind][1];
                }
            }
            delta = true;
        } else {
            ok = r.scalar();
        }
        if (!ok) return false;
    }
    // Also requires that nothing follows the object. By now index, d and text_span may have been
    // written even if the result is false, so callers must ignore them in that case.
    return !r.failed() && r.end() && typed && indexed && delta;
}

}  // namespace

// Tries the one-pass delta reader first and falls back to the general tagged read for other kinds
// and for deltas it turned down.
internal::WireEvent<StreamingEvent> AnthropicAdapter::classify(internal::WireFrame frame) {
    using Event = internal::WireEvent<StreamingEvent>;
    std::string scratch;
    const std::string_view text = frame.as_str(scratch);
    {
        // Read in place inside the result. After a failed attempt this half-filled event is
        // dropped with its scope, and the fallback starts again from the text.
        Event event(std::in_place_index<0>);
        StreamingEvent& e = std::get<0>(event);
        if (read_delta_fast(text, e.index, e.delta)) {
            e.kind = StreamingEvent::Kind::ContentBlockDelta;
            return event;
        }
    }
    // A frame without "type" is unmodelled here, not a read error.
    return internal::classify_tagged_frame<StreamingEvent>(text, "type", kKinds, read_streaming_event,
                                                           internal::Untagged::Unmodeled);
}

// Handles a content delta without building a StreamingEvent. False means nothing was added to out
// and the frame still needs the full route; true means it was dealt with, even when the stream is
// already done and no item results.
bool AnthropicAdapter::interpret_frame(const internal::WireFrame& frame, internal::Pending& out) {
    const std::optional<std::string_view> frame_text = frame.text_view();
    if (!frame_text) return false;
    const std::string_view data = *frame_text;
    // A frame that matches the remembered shape differs from it only in its text, so it has the
    // same block index and delta kind and neither is read again.
    std::uint64_t index = shape_index_;
    ContentDelta d;
    if (shape_valid_ && internal::same_shape_text(data, shape_, shape_text_, d.text)) {
        d.kind = shape_kind_;
    } else {
        // Cleared before reading because the call below can overwrite shape_text_ and still fail.
        // The span would then no longer belong to the bytes in shape_.
        shape_valid_ = false;
        if (!read_delta_fast(data, index, d, shape_text_)) return false;
        shape_.assign(data);
        shape_index_ = index;
        shape_kind_ = d.kind;
        shape_valid_ = true;
    }
    if (!done_) interpret_delta(index, d, out);
    return true;
}

// Assigns no adapter state itself, so after false the same frame can still be given to
// interpret_frame.
bool AnthropicAdapter::text_frame(std::string_view data, std::string_view& text) {
    // Only a text delta of the shape read last, outside a tool call (where
    // text gives nothing): the item interpret_frame would give.
    if (done_ || open_tool_use_id_ || !shape_valid_ || shape_kind_ != ContentDelta::Kind::Text) return false;
    return internal::same_shape_view(data, shape_, shape_text_, text);
}

// Turns one delta into at most one item, moving the text out of d, which must not be used for its
// text afterwards.
void AnthropicAdapter::interpret_delta(std::uint64_t index, ContentDelta& d, internal::Pending& out) {
    switch (d.kind) {
        case ContentDelta::Kind::Text:
            // Index 0 twice: the first picks the streaming choice over an error, the second the
            // plain text alternative within it, built in place.
            if (!open_tool_use_id_) out.emplace_back(std::in_place_index<0>, std::in_place_index<0>, std::move(d.text));
            return;
        case ContentDelta::Kind::InputJson:
            // Looked up by block index first, because server tool input is collected silently
            // until its block stops, while input for an ordinary tool call is passed on piece by
            // piece. Input that belongs to neither is dropped.
            if (auto it = server_tool_uses_.find(index); it != server_tool_uses_.end()) {
                it->second.input_json += d.text;
            } else if (open_tool_use_id_) {
                out.push_back(RawStreamingChoice(raw::ToolCallDelta{
                    PartKey::Named(*open_tool_use_id_), ToolCallDeltaContent{ToolCallDeltaContent::Kind::Arguments, std::move(d.text)}}));
            }
            return;
        case ContentDelta::Kind::Thinking:
            // Opens the state even if no thinking block start was seen, so that the next block
            // stop still emits a ReasoningEnd.
            if (!thinking_) thinking_.emplace();
            out.push_back(RawStreamingChoice(raw::ReasoningDelta{std::move(d.text), block_key(index), std::nullopt}));
            return;
        case ContentDelta::Kind::Signature:
            if (!thinking_) thinking_.emplace();
            // Signature pieces produce no item of their own. They are joined, "ab" then "cd"
            // giving "abcd", and leave with the ReasoningEnd.
            thinking_->signature += d.text;
            return;
        case ContentDelta::Kind::Citations: {
            njson list = njson::array({std::move(citation_value(*d.citation).raw())});
            out.push_back(RawStreamingChoice(raw::TextParams{Value(njson{{"citations", std::move(list)}})}));
            return;
        }
        case ContentDelta::Kind::Other:
            log::event(log::Level::Warn, kTarget, "skipping unrecognized Anthropic content delta type", {{"delta_type", d.text}});
            return;
    }
}

// Advances the stream state by one event and appends whatever items it yields. Many events yield
// none.
void AnthropicAdapter::interpret(StreamingEvent e, internal::Pending& out) {
    if (done_) return;
    using K = StreamingEvent::Kind;
    switch (e.kind) {
        case K::MessageStart: {
            if (!e.message) return;
            // Held back for the final message_delta, whose usage may lack these values.
            saved_cache_creation_ = e.message->usage.cache_creation;
            saved_input_tokens_ = e.message->usage.input_tokens;
            message_id_ = e.message->id;
            model_ = e.message->model;
            telemetry::record_response_metadata(telemetry::Span::current(),
                                                telemetry::ProviderResponseExt{message_id_, model_});
            return;
        }
        case K::ContentBlockStart: {
            Content& b = e.block;
            switch (b.kind) {
                case Content::Kind::Text: {
                    raw::TextStart start{block_key(e.index), std::nullopt};
                    if (!b.citations.empty()) {
                        njson list = njson::array();
                        for (const auto& c : b.citations) list.push_back(std::move(citation_value(c).raw()));
                        start.additional_params = Value(njson{{"citations", std::move(list)}});
                    }
                    out.push_back(RawStreamingChoice(std::move(start)));
                    return;
                }
                case Content::Kind::ToolUse:
                    // Stays set until a block stop reaches the tool branch below. Meanwhile text
                    // deltas are suppressed and argument deltas are sent under this id.
                    open_tool_use_id_ = b.id;
                    out.push_back(RawStreamingChoice(raw::ToolCallDelta{
                        PartKey::Named(b.id), ToolCallDeltaContent{ToolCallDeltaContent::Kind::Name, std::move(b.name)}}));
                    return;
                case Content::Kind::ServerToolUse:
                    // Nothing is emitted yet. The block is rebuilt whole at its stop, using the
                    // input given here only if no input deltas arrive.
                    server_tool_uses_[e.index] = ServerToolUseState{std::move(b.name), std::move(b.id), {}, std::move(b.input)};
                    return;
                case Content::Kind::WebSearchToolResult:
                case Content::Kind::CodeExecutionToolResult:
                    out.push_back(block_metadata(e.index, "anthropic_content", content_value(b)));
                    return;
                case Content::Kind::Thinking:
                    // Replaces any earlier thinking state. The signature from the start is kept
                    // apart from the delta signatures, so it can serve as a fallback rather than
                    // be joined to them.
                    thinking_ = ThinkingState{{}, b.signature.value_or("")};
                    if (!b.text.empty()) out.push_back(RawStreamingChoice(raw::ReasoningDelta{std::move(b.text), block_key(e.index), std::nullopt}));
                    return;
                case Content::Kind::RedactedThinking:
                    out.push_back(RawStreamingChoice(
                        raw::Reasoning{block_key(e.index), std::nullopt, ReasoningContent::redacted(std::move(b.text))}));
                    return;
                default: return;
            }
        }
        case K::ContentBlockDelta: interpret_delta(e.index, e.delta, out); return;
        case K::ContentBlockStop: {
            // Only the server tool lookup goes by index. thinking_ and the open tool id are single
            // slots, checked in this order, so blocks are expected to close before the next one
            // opens.
            if (thinking_) {
                ThinkingState t = std::move(*thinking_);
                thinking_.reset();
                std::optional<std::string> signature;
                // Signature deltas win over the signature given at the start, and with both empty
                // the end carries none.
                if (!t.signature.empty()) signature = std::move(t.signature);
                else if (!t.start_signature.empty()) signature = std::move(t.start_signature);
                out.push_back(RawStreamingChoice(raw::ReasoningEnd{block_key(e.index), std::nullopt, std::move(signature), false}));
                return;
            }
            if (auto it = server_tool_uses_.find(e.index); it != server_tool_uses_.end()) {
                ServerToolUseState s = std::move(it->second);
                // Removed before parsing, so the state is gone even when the collected input turns
                // out to be bad JSON.
                server_tool_uses_.erase(it);
                Content block;
                block.kind = Content::Kind::ServerToolUse;
                block.id = std::move(s.id);
                block.name = std::move(s.name);
                // The pieces are valid JSON only once joined: {"q": followed by "x"} parses as one
                // object. A parse failure adds an error item but leaves done_ unset, so later
                // events are still interpreted.
                if (!s.input_json.empty()) {
                    try {
                        block.input = Value::parse(s.input_json);
                    } catch (const json::DecodeError& err) {
                        out.push_back(CompletionError::json_error(err.what()));
                        return;
                    }
                } else {
                    // Without deltas the input from the block start is used, with null turned into
                    // an empty object.
                    block.input = s.input.is_null() ? Value(njson::object()) : std::move(s.input);
                }
                out.push_back(block_metadata(e.index, "anthropic_content", content_value(block)));
                return;
            }
            if (open_tool_use_id_) {
                ToolInputEnd end;
                end.key = PartKey::Named(*open_tool_use_id_);
                open_tool_use_id_.reset();
                out.push_back(RawStreamingChoice(std::move(end)));
            }
            return;
        }
        case K::MessageDelta: {
            // Only a delta with a stop reason yields the final item. Any other is passed over
            // along with its usage.
            if (!e.stop_reason) return;
            StreamingCompletionResponse r;
            r.usage = std::move(e.usage);
            // A count of 0 is treated like a missing one. If message_start reported 25 and this
            // delta reports 0 or nothing, the final usage shows 25, while a non-zero count here is
            // kept.
            if (!r.usage.input_tokens || *r.usage.input_tokens == 0) r.usage.input_tokens = saved_input_tokens_;
            if (!r.usage.cache_creation) r.usage.cache_creation = saved_cache_creation_;
            r.stop_reason = std::move(e.stop_reason);
            r.stop_sequence = std::move(e.stop_sequence);
            r.message_id = message_id_;
            r.model = model_;
            StreamFinal f = to_stream_final(provider_, r);
            telemetry::record_token_usage(telemetry::Span::current(), f.usage);
            out.push_back(RawStreamingChoice(std::move(f)));
            return;
        }
        case K::Error: {
            // From here on interpret returns at once, and interpret_frame accepts deltas without
            // emitting them.
            done_ = true;
            // Wraps the error value in its envelope again, since only the inner "error" member was
            // kept when the event was read.
            std::string text = "{\"error\":" + e.error.dump() + ",\"type\":\"error\"}";
            out.push_back(CompletionError::provider_response(ProviderResponseError{std::nullopt, std::move(text), std::nullopt, std::nullopt}));
            return;
        }
        default: return;
    }
}

}  // namespace velmora::kiln_core::providers::anthropic
