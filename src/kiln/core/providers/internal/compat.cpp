/*
 * Turns the chunks of an OpenAI-style chat completion stream into raw streaming items.
 * interpret_frame handles plain text frames in place and returns false for those that have to go
 * through classify and interpret. The two ways share the stored id, model and merged text, and the
 * short way works only after interpret has left that text behind. Tool calls gather in the slots
 * of ToolCallBridge until a finish reason, a replacing call, an error or the end of the stream
 * closes them. finish comes last: it hands over the collected usage and finish reason and emits
 * the final record.
 */
#include "kiln/core/providers/internal/compat.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "kiln/core/providers/internal/frame_reader.hpp"
#include "kiln/core/telemetry/log.hpp"

namespace velmora::kiln_core::providers::internal {
namespace {

using njson = nlohmann::json;
constexpr std::string_view kCompatTarget = "kiln_core::providers::internal::openai_chat_completions_compatible";

bool nonblank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") != std::string_view::npos; }
// An empty string counts as absent, so a later fragment with "" for id or name does not wipe what
// an earlier one set.
bool filled(const std::optional<std::string>& s) { return s && !s->empty(); }

// Gives the parsed reason back as its wire word, because the profile's mapping takes strings. A
// reason outside the four known kinds passes on its own text.
std::string finish_text(const openai::StreamedFinishReason& f) {
    using K = openai::StreamedFinishReason::Kind;
    switch (f.kind) {
        case K::ToolCalls: return "tool_calls";
        case K::Stop: return "stop";
        case K::ContentFilter: return "content_filter";
        case K::Length: return "length";
        default: return f.other;
    }
}

void merge_into(std::optional<AdditionalParams>& into, std::optional<AdditionalParams> more) {
    if (!more) return;
    if (into) into->merge(std::move(*more));
    else into = std::move(more);
}

}  // namespace

// The two flags serve different ends: any delta stops end_event from repeating the arguments,
// while only a nonblank one makes finish emit an end for a call cut off by the length limit. A
// delta of " " sets just the first.
void ToolCallSlot::observe_arguments_delta(std::string_view text) {
    saw_arguments = true;
    if (nonblank(text)) saw_nonblank_arguments = true;
}

// Copies from the slot and leaves it unchanged, so a call can be reported as ended and still stay
// open.
ToolInputEnd ToolCallSlot::end_event(UnparseableInputPolicy policy) const {
    ToolInputEnd e;
    e.key = key;
    if (!id.empty()) e.id = id;
    e.signature = signature;
    e.additional_params = additional_params;
    // Once deltas were seen, their text has already gone out piece by piece, and the end item
    // carries no arguments of its own.
    if (!saw_arguments) e.arguments = arguments;
    e.policy = policy;
    return e;
}

// Finds the slot for a wire index or creates it. The key is fixed at creation, so a call that
// starts without an id keeps its indexed key even when an id arrives later, and its items stay
// tied together.
ToolCallSlot& ToolCallBridge::open(std::uint64_t index, const std::optional<std::string>& id,
                                   const std::optional<std::string>& name) {
    auto it = slots_.find(index);
    if (it == slots_.end()) {
        ToolCallSlot s;
        if (filled(id)) {
            s.key = PartKey::Named(*id);
        } else {
            // Numbered by a counter of its own and not by the wire index, so a call that replaces
            // another at the same index gets a new key.
            s.key = PartKey::Indexed(next_index_++, lane_);
        }
        it = slots_.emplace(index, std::move(s)).first;
    }
    if (filled(id)) it->second.id = *id;
    if (filled(name)) it->second.name = *name;
    return it->second;
}

// Moves the slot out and forgets it, but only if the test agrees; otherwise nothing changes.
std::optional<ToolCallSlot> ToolCallBridge::evict_if(std::uint64_t index, const std::function<bool(const ToolCallSlot&)>& test) {
    auto it = slots_.find(index);
    if (it == slots_.end() || !test(it->second)) return std::nullopt;
    ToolCallSlot s = std::move(it->second);
    slots_.erase(it);
    return s;
}

// Hands out the open calls sorted by wire index, so slots 2 and 0 come out as 0, 2. The bridge is
// empty afterwards, which is why draining at a finish reason and again in finish does not end a
// call twice.
std::vector<ToolCallSlot> ToolCallBridge::drain_ordered() {
    std::vector<std::pair<std::uint64_t, ToolCallSlot>> all(std::make_move_iterator(slots_.begin()),
                                                            std::make_move_iterator(slots_.end()));
    slots_.clear();
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<ToolCallSlot> out;
    out.reserve(all.size());
    for (auto& [i, s] : all) out.push_back(std::move(s));
    return out;
}

// Tells whether a fragment starts a new call at an index already in use. Both sides need an id and
// a name, and the ids must differ. For a slot with id "a" and name "f", a fragment "b"/"g"
// replaces it, and so does "b"/"f" without arguments; "b"/"f" with arguments counts as a
// continuation.
bool supersedes(const ToolCallSlot& s, const CompatibleToolCallChunk& f) {
    if (!filled(f.id) || !filled(f.name)) return false;
    if (s.id.empty() || s.id == *f.id || s.name.empty()) return false;
    return s.name != *f.name || !filled(f.arguments);
}

// Nonempty content comes first, then a nonempty refusal. Content that is present but empty still
// gives an empty string, so callers can tell it from a delta without text.
std::optional<std::string> delta_text(openai::StreamingDelta&& d) {
    if (filled(d.content)) return std::move(d.content);
    if (filled(d.refusal)) return std::move(d.refusal);
    if (d.content) return std::string();
    return std::nullopt;
}

// A missing or empty reason gives an empty result, not Other. The second argument, the native
// reason, is ignored by this mapping.
openai::CompatibleFinishReason default_streaming_finish_reason(const std::optional<std::string>& finish,
                                                               const std::optional<std::string>&) {
    if (!filled(finish)) return {};
    const FinishReason f = openai::map_openai_finish_reason(*finish);
    using K = openai::StreamedFinishReason::Kind;
    switch (f.kind) {
        case FinishReason::Kind::Stop: return {openai::StreamedFinishReason{K::Stop, {}}};
        case FinishReason::Kind::Length: return {openai::StreamedFinishReason{K::Length, {}}};
        case FinishReason::Kind::ToolCalls: return {openai::StreamedFinishReason{K::ToolCalls, {}}};
        case FinishReason::Kind::ContentFilter: return {openai::StreamedFinishReason{K::ContentFilter, {}}};
        default: return {openai::StreamedFinishReason{K::Other, f.other}};
    }
}

// The three functions set here are called without a test, so a profile must supply them. The
// reasoning hooks are checked before use and may stay unset.
OpenAICompatibleProfile OpenAICompatibleProfile::openai(std::string provider) {
    OpenAICompatibleProfile p;
    p.provider = std::move(provider);
    p.map_streaming_finish_reason = default_streaming_finish_reason;
    p.read_usage = [](const Value& v) { return openai::to_value(openai::read_usage(v)); };
    p.usage_to_neutral = [](const Value& v) { return openai::to_neutral(openai::read_usage(v)); };
    p.zero_usage = openai::to_value(openai::Usage{});
    return p;
}

// Usage that is all zero leaves the span without counts rather than with zeros.
void record_usage(const telemetry::Span& span, const kiln_core::Usage& u) {
    if (!span.enabled() || u.all_zero()) return;
    span.record("gen_ai.usage.input_tokens", u.input_tokens);
    span.record("gen_ai.usage.output_tokens", u.output_tokens);
    span.record("gen_ai.usage.cache_read.input_tokens", u.cache_read_input_tokens);
}

void record_response_metadata(const telemetry::Span& span, const std::optional<std::string>& response_id,
                              const std::optional<std::string>& model) {
    if (!span.enabled()) return;
    if (filled(response_id)) span.record("gen_ai.response.id", *response_id);
    if (filled(model)) span.record("gen_ai.response.model", *model);
}

// Reduces a parsed chunk to what interpret needs. The profile's hooks run here, so a DecodeError
// from one of them surfaces while the frame is being classified.
CompatPayload CompatAdapter::payload(openai::StreamingCompletionChunk<Value> chunk) const {
    auto c = std::make_unique<CompatibleChunk>();
    c->response_id = std::move(chunk.id);
    c->model = std::move(chunk.model);
    if (chunk.usage) c->usage = profile_.read_usage(*chunk.usage);
    if (!chunk.extra.empty()) {
        njson extra = njson::object();
        for (auto& [k, v] : chunk.extra) extra[k] = std::move(v.raw());
        c->additional_params = AdditionalParams::make(Value(std::move(extra)));
    }
    for (auto& ch : chunk.choices) {
        // Only choice 0 is read, and a choice without an index counts as 0. The loop stops at the
        // first match, so with indices 1, 0 the second entry is used.
        if (ch.index && *ch.index != 0) continue;
        CompatibleChoice out;
        if (ch.logprobs) out.logprobs = AdditionalParams::make(std::move(*ch.logprobs));
        for (auto& tc : ch.delta.tool_calls) {
            out.tool_calls.push_back({std::move(tc.id), std::move(tc.function.name), std::move(tc.function.arguments), tc.index});
        }
        out.reasoning_details = std::move(ch.delta.reasoning_details);
        out.images = std::move(ch.delta.images);
        // delta_text takes the delta as an rvalue but moves only its content or refusal, so the
        // reasoning fields can still be read on the next line.
        out.text = delta_text(std::move(ch.delta));
        // `reasoning_content` wins whenever it is present, even if empty; `reasoning` is only the
        // fallback.
        out.reasoning = ch.delta.reasoning_content ? std::move(ch.delta.reasoning_content) : std::move(ch.delta.reasoning);
        std::optional<std::string> finish;
        if (ch.finish_reason) finish = finish_text(*ch.finish_reason);
        out.finish_reason = profile_.map_streaming_finish_reason(finish, ch.native_finish_reason);
        c->choice = std::move(out);
        break;
    }
    return CompatPayload(std::move(c));
}

WireEvent<CompatPayload> CompatAdapter::classify(WireFrame frame) {
    std::string scratch;
    const std::string_view text = frame.as_str(scratch);
    // The end marker is an event with an empty payload, which interpret takes as the end of the
    // stream.
    if (text == "[DONE]") return WireEvent<CompatPayload>(std::in_place_index<0>, std::nullopt);
    // Plain text chunks are read in one pass; anything else the full way.
    {
        openai::StreamingCompletionChunk<Value> chunk;
        // Goes in with the merged text of the last chunk, or a lone control character when there
        // is none. What the fast reader leaves in it travels with the payload, and interpret
        // stores it for interpret_frame.
        std::string others = merged_text_valid_ ? merged_text_ : std::string("\x01");
        if (openai::read_chunk_fast(text, chunk, &others)) {
            try {
                CompatPayload p = payload(std::move(chunk));
                (*p)->merged_text = std::move(others);
                return WireEvent<CompatPayload>(std::in_place_index<0>, std::move(p));
            } catch (const json::DecodeError& e) {
                return WireEvent<CompatPayload>(std::in_place_index<2>, e);
            }
        }
    }
    // A declined fast read leaves nothing behind: its chunk went with the block above, and the
    // text is parsed anew.
    return classify_chat_completions_frame<CompatPayload>(
        text, [&](std::string_view t) -> CompatPayload { return payload(openai::read_chunk<Value>(t)); });
}

// Tries two short ways: a frame equal to the last one but for its text, then a one-pass read of a
// text chunk. When it returns false, nothing but `shape_valid_` has changed, so the same frame can
// still take the full way.
bool CompatAdapter::interpret_frame(const WireFrame& frame, Pending& out) {
    // Only once a chunk read the usual way has left its other members' text.
    const std::optional<std::string_view> frame_text = frame.text_view();
    if (!merged_text_valid_ || !frame_text) {
        shape_valid_ = false;
        return false;
    }
    const std::string_view data = *frame_text;
    if (std::string text; shape_valid_ && same_shape_text(data, shape_, shape_text_, text)) {
        // Same id and model as the last frame, which left them stored.
        chunk_seen_ = true;
        if (telemetry::Span::current_enabled()) {
            record_response_metadata(telemetry::Span::current(), shape_id_ ? response_id_ : std::nullopt,
                                     shape_model_ ? model_ : std::nullopt);
        }
        text_choice(std::move(text), out);
        return true;
    }
    shape_valid_ = false;
    openai::TextChunk c;
    if (!openai::read_text_chunk(data, merged_text_, c)) return false;
    // Only a frame with content can serve as a shape, since a match emits text without looking at
    // anything else. The frame is copied because `data` is just a view of it.
    if (c.has_choice && c.content) {
        shape_.assign(data);
        shape_text_[0] = c.content_span[0];
        shape_text_[1] = c.content_span[1];
        shape_id_ = c.id.has_value();
        shape_model_ = c.model.has_value();
        shape_valid_ = true;
    }
    chunk_seen_ = true;
    const auto owned = [](std::optional<std::string_view> v) { return v ? std::optional<std::string>(*v) : std::nullopt; };
    if (telemetry::Span::current_enabled()) record_response_metadata(telemetry::Span::current(), owned(c.id), owned(c.model));
    // A stream repeats its id and model on every chunk: kept, not rebuilt.
    if (c.id && response_id_ != c.id) response_id_ = owned(c.id);
    if (c.model && model_ != c.model) model_ = owned(c.model);
    if (c.has_choice) text_choice(c.content ? std::move(*c.content) : std::string(), out);
    return true;
}

// Emits the text of a chunk read the short way and applies the finish rules interpret would apply.
// default_streaming_finish_reason gives an empty result here, but another profile may map the
// absence of a reason to something.
void CompatAdapter::text_choice(std::string&& text, Pending& out) {
    // Every such chunk is without a finish reason: what the flavour makes of that is asked once.
    if (!unfinished_) unfinished_ = profile_.map_streaming_finish_reason(std::nullopt, std::nullopt);
    const openai::CompatibleFinishReason& finish = *unfinished_;
    if (finish.reported()) {
        finish_reason_ = finish;
        terminal_seen_ = true;
    }
    reasoning_.emit_text(std::move(text), out);
    if (finish.reason && finish.reason->kind == openai::StreamedFinishReason::Kind::ToolCalls) {
        for (auto& s : tool_calls_.drain_ordered()) out.push_back(RawStreamingChoice(s.end_event(UnparseableInputPolicy::Fail)));
    }
}

// Applies a chunk read the full way: metadata and usage first, then reasoning, tool calls and
// text. A chunk without a choice, such as one with only usage, stops after the stored fields are
// updated.
void CompatAdapter::interpret(CompatPayload payload, Pending& out) {
    if (!payload) {
        terminal_seen_ = true;
        return;
    }
    CompatibleChunk& c = **payload;
    chunk_seen_ = true;
    // The stored id and model may change below, and a frame matching the old shape would skip
    // storing its own, so the shape has to be learnt again.
    shape_valid_ = false;
    // Recorded before the moves below empty the chunk's id and model.
    record_response_metadata(telemetry::Span::current(), c.response_id, c.model);
    if (c.response_id) response_id_ = std::move(c.response_id);
    if (c.model) model_ = std::move(c.model);
    if (c.usage) usage_ = std::move(c.usage);
    merge_into(additional_params_, std::move(c.additional_params));
    // Scalars merged over themselves change nothing; anything read the full
    // way may merge otherwise.
    merged_text_valid_ = c.merged_text.has_value();
    if (c.merged_text) merged_text_ = std::move(*c.merged_text);
    if (!c.choice) return;
    CompatibleChoice& ch = *c.choice;
    // Only a reported reason is stored, so a later chunk without one does not erase it.
    if (auto reported = ch.finish_reason.reported()) {
        finish_reason_ = ch.finish_reason;
        terminal_seen_ = true;
    }
    merge_into(logprobs_, std::move(ch.logprobs));
    if (profile_.streaming_detail_reasoning) {
        for (const auto& d : ch.reasoning_details) {
            if (auto r = profile_.streaming_detail_reasoning(d)) {
                out.push_back(RawStreamingChoice(raw::Reasoning{reasoning_.key, r->id, r->content.empty() ? ReasoningContent{} : r->content.front()}));
            }
        }
    }
    // Tool call items are held back so that emit_chunk gets them together with the reasoning,
    // signature and text of the same chunk.
    Pending items;
    for (auto& f : ch.tool_calls) {
        // The old call is ended before its index is opened again; otherwise the new fragments
        // would be added to the wrong slot.
        if (auto old = tool_calls_.evict_if(f.index, [&](const ToolCallSlot& s) { return supersedes(s, f); })) {
            items.push_back(RawStreamingChoice(old->end_event(UnparseableInputPolicy::EmptyObject)));
        }
        ToolCallSlot& slot = tool_calls_.open(f.index, f.id, f.name);
        if (filled(f.name)) {
            items.push_back(RawStreamingChoice(raw::ToolCallDelta{slot.key, {ToolCallDeltaContent::Kind::Name, *f.name}}));
        }
        if (filled(f.arguments)) {
            slot.observe_arguments_delta(*f.arguments);
            items.push_back(RawStreamingChoice(raw::ToolCallDelta{slot.key, {ToolCallDeltaContent::Kind::Arguments, *f.arguments}}));
        }
        // For profiles that send a call whole in one fragment the end is emitted at once. The slot
        // remains in the bridge under KeepOpen, so a later drain ends it again with its own
        // policy.
        if (profile_.whole_tool_calls && filled(f.name) && filled(f.arguments)) {
            items.push_back(RawStreamingChoice(slot.end_event(UnparseableInputPolicy::KeepOpen)));
        }
    }
    std::optional<std::string> signature;
    if (profile_.streaming_reasoning_signature) {
        for (const auto& d : ch.reasoning_details) {
            // The first detail that yields a signature wins.
            if ((signature = profile_.streaming_reasoning_signature(d))) break;
        }
    }
    reasoning_.emit_chunk(ChunkParts{std::move(items), std::move(ch.reasoning), std::move(signature), std::move(ch.text)}, out);
    for (auto& img : ch.images) out.push_back(RawStreamingChoice(UnknownPayload{std::move(img)}));
    // Only the tool calls reason closes the open calls here; with any other they wait for finish.
    if (ch.finish_reason.reason && ch.finish_reason.reason->kind == openai::StreamedFinishReason::Kind::ToolCalls) {
        for (auto& s : tool_calls_.drain_ordered()) out.push_back(RawStreamingChoice(s.end_event(UnparseableInputPolicy::Fail)));
    }
}

// Ends the open calls before an error closes the stream. Their arguments may be cut short, so
// input that does not parse is to be dropped and not reported as a failure of its own.
void CompatAdapter::flush_before_terminal_error(Pending& out) {
    for (auto& s : tool_calls_.drain_ordered()) out.push_back(RawStreamingChoice(s.end_event(UnparseableInputPolicy::Drop)));
}

// Closes the remaining calls, then emits the final record. Unparseable arguments are an error
// unless the length limit cut the answer off: then a call with some argument text, such as
// "{\"a\":", ends under Drop, and one with none or only blanks leaves just a debug line.
void CompatAdapter::finish(Pending& out) {
    const bool length = finish_reason_.reason && finish_reason_.reason->kind == openai::StreamedFinishReason::Kind::Length;
    for (auto& s : tool_calls_.drain_ordered()) {
        if (!length) {
            out.push_back(RawStreamingChoice(s.end_event(UnparseableInputPolicy::Fail)));
        } else if (s.saw_nonblank_arguments) {
            out.push_back(RawStreamingChoice(s.end_event(UnparseableInputPolicy::Drop)));
        } else {
            log::event(log::Level::Debug, kCompatTarget, "dropping streamed tool call cut off before its first argument token",
                       {{"tool", s.name}});
        }
    }
    // The record needs both a chunk and an end, meaning a reported finish reason or the end
    // marker. A stream of "[DONE]" alone gives none, nor does one that breaks off after some text.
    if (!terminal_seen_ || !chunk_seen_) return;
    Value usage = usage_ ? std::move(*usage_) : profile_.zero_usage;
    usage_.reset();
    // Has to be computed before `usage` is moved into the record.
    const kiln_core::Usage neutral = profile_.usage_to_neutral(usage);
    record_usage(telemetry::Span::current(), neutral);
    openai::StreamingCompletionResponse<Value> record;
    record.usage = std::move(usage);
    record.finish_reason = finish_reason_.reported();
    finish_reason_ = {};
    record.response_id = response_id_;
    record.model = model_;
    if (logprobs_) record.logprobs = logprobs_->value();
    if (additional_params_) {
        for (auto it = additional_params_->value().raw().begin(); it != additional_params_->value().raw().end(); ++it) {
            record.additional_params.emplace(it.key(), Value(it.value()));
        }
    }
    StreamFinal final = std::move(StreamFinal::make(profile_.provider, neutral))
                            .with_optional_model(model_)
                            .with_optional_response_id(response_id_)
                            .with_optional_finish_reason(record.finish_reason);
    // The raw value keeps the usage as the profile read it, next to the neutral counts the final
    // item already carries.
    final.raw = openai::to_value(record);
    out.push_back(RawStreamingChoice(std::move(final)));
}

}  // namespace velmora::kiln_core::providers::internal
