/*
 * Turns chat-completions JSON into typed responses, messages and stream chunks, then maps those to
 * the provider-neutral response and back to JSON. A whole body goes through parse_strict, the tree
 * readers and normalize; a mismatch raises json::DecodeError, which read_api_response catches so
 * it can try the body as an error envelope instead. Stream frames have two quick readers that work
 * on the raw text and return false when a frame is not simple enough, with read_chunk as the full
 * read. The quick readers share one text form of a frame's remaining members, so that a repeat of
 * the last frame's can be recognised without building them. Error events within a stream are
 * recognised separately, by a cheap text scan before any parsing.
 */
#include "kiln/core/providers/openai/response.hpp"

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kiln/core/completion/json_walk.hpp"
#include "kiln/core/json_utils.hpp"
#include "kiln/core/providers/internal/frame_reader.hpp"
#include "kiln/core/providers/internal/wire.hpp"
#include "kiln/core/telemetry/log.hpp"

namespace velmora::kiln_core::providers::openai {
namespace {

using njson = nlohmann::json;
constexpr std::string_view kCompatTarget = "kiln_core::providers::internal::openai_chat_completions_compatible";

// The readers below report a mismatch by throwing through here, so the callers that try another
// reading can catch the one type, json::DecodeError.
[[noreturn]] void fail(std::string message) { throw json::DecodeError(json::ErrorCategory::Data, std::move(message)); }

[[noreturn]] void invalid(const njson& j, std::string_view expected) {
    fail("invalid type: " + walk::unexpected(Value(j)) + ", expected " + std::string(expected));
}

// Hands back its argument so that calls can be nested. The check has to come before a member
// lookup: find on a non-object finds nothing, and a wrong type would then be reported as a missing
// field.
const njson& object_of(const njson& j, std::string_view name) {
    if (!j.is_object()) invalid(j, name);
    return j;
}

// Null pointer when the key is absent, but a valid pointer to a JSON null when the key is there
// with null; callers that treat both alike have to test both. The pointer refers into the tree and
// lives no longer than it.
const njson* member(const njson& obj, const char* key) {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// Checks presence alone. A key holding null passes here and is refused by the typed reader applied
// to the result, as an invalid type rather than a missing field.
const njson& required(const njson& obj, const char* key) {
    const njson* m = member(obj, key);
    if (!m) fail(std::string("missing field `") + key + "`");
    return *m;
}

std::string string_of(const njson& j) {
    if (!j.is_string()) invalid(j, "a string");
    return j.get<std::string>();
}

// Takes integers from zero up, whether the tree stores them as unsigned or signed. -1 and 3.0 are
// both refused: the first is negative, the second is stored as a float.
std::uint64_t u64_of(const njson& j) {
    if (!j.is_number_unsigned()) {
        if (j.is_number_integer() && j.get<std::int64_t>() >= 0) return j.get<std::uint64_t>();
        invalid(j, "u64");
    }
    return j.get<std::uint64_t>();
}

// Integers are accepted too and converted, so a time sent as 2 reads as 2.0.
double f64_of(const njson& j) {
    if (!j.is_number()) invalid(j, "f64");
    return j.get<double>();
}

// Absent or null: none.
std::optional<std::string> opt_string(const njson& obj, const char* key) {
    // A present value of another type is still an error, not none; the same holds for opt_u64 and
    // opt_f64.
    const njson* m = member(obj, key);
    if (!m || m->is_null()) return std::nullopt;
    return string_of(*m);
}
std::optional<std::uint64_t> opt_u64(const njson& obj, const char* key) {
    const njson* m = member(obj, key);
    if (!m || m->is_null()) return std::nullopt;
    return u64_of(*m);
}
std::optional<double> opt_f64(const njson& obj, const char* key) {
    const njson* m = member(obj, key);
    if (!m || m->is_null()) return std::nullopt;
    return f64_of(*m);
}

// A list where a string is one text part and (when allowed) an object one part.
template <class F>
void content_list(const njson& j, bool object_ok, F&& part) {
    // Null gives no parts and no error, so a message whose content is null reads as one with an
    // empty list.
    if (j.is_null()) return;
    if (j.is_string()) {
        // The string is wrapped as a part object so that the callback needs to know one shape:
        // "Hi" is handed over as {"type":"text","text":"Hi"}. The object is a temporary, so the
        // callback must copy what it keeps.
        part(njson{{"type", "text"}, {"text", j}});
    } else if (j.is_array()) {
        for (const auto& e : j) part(e);
    } else if (object_ok && j.is_object()) {
        part(j);
    } else {
        // An object lands here as well when object_ok is false, as it is for assistant content.
        invalid(j, "a string or a sequence");
    }
}

// An absent or null detail stays none; any other text than the three known ones fails the read
// instead of being dropped.
ImageUrl read_image_url(const njson& j) {
    object_of(j, "struct ImageUrl");
    ImageUrl out{string_of(required(j, "url")), std::nullopt};
    if (auto d = opt_string(j, "detail")) {
        if (*d == "low") out.detail = ImageDetail::Low;
        else if (*d == "high") out.detail = ImageDetail::High;
        else if (*d == "auto") out.detail = ImageDetail::Auto;
        else fail("unknown variant `" + *d + "`, expected one of `low`, `high`, `auto`");
    }
    return out;
}

// The "type" member selects the reading, and the payload sits under a member named after the type,
// except for text, whose string is directly under "text".
UserContent read_user_part(const njson& j) {
    object_of(j, "internally tagged enum UserContent");
    const std::string type = string_of(required(j, "type"));
    if (type == "text") return TextPart{string_of(required(j, "text"))};
    if (type == "image_url") return read_image_url(required(j, "image_url"));
    // Both tags are read alike, but the payload is looked up under the tag that was used: type
    // "audio" needs an "audio" member, and "input_audio" needs an "input_audio" member.
    if (type == "input_audio" || type == "audio") {
        const njson& a = object_of(required(j, type.c_str()), "struct InputAudio");
        static const char* names[] = {"wav", "mp3", "aiff", "aac", "ogg", "flac", "m4a", "pcm16", "pcm24"};
        const std::string f = string_of(required(a, "format"));
        // The position in the table is cast to the enum, so "mp3" at position 1 becomes the
        // AudioMediaType with value 1. The table must keep the order of the enumerators; a name
        // added or moved in one place has to change in the other.
        for (std::size_t i = 0; i < std::size(names); ++i) {
            if (f == names[i]) return InputAudio{string_of(required(a, "data")), static_cast<AudioMediaType>(i)};
        }
        fail("unknown variant `" + f + "`, expected one of `wav`, `mp3`, `aiff`, `aac`, `ogg`, `flac`, `m4a`, `pcm16`, `pcm24`");
    }
    if (type == "file") {
        const njson& f = object_of(required(j, "file"), "struct FileData");
        // None of the three members is required, so an empty "file" object reads as a FileData
        // with nothing set.
        return FileData{opt_string(f, "file_data"), opt_string(f, "file_id"), opt_string(f, "filename")};
    }
    if (type == "video_url") return VideoUrl{string_of(required(object_of(required(j, "video_url"), "struct VideoUrl"), "url"))};
    fail("unknown variant `" + type +
         "`, expected one of `text`, `image_url`, `audio`, `input_audio`, `file`, `video_url`");
}

// The shared members are read before the type is looked at, so a badly typed id, format or index
// fails the read for an unknown type too. Summary and data are required for their kinds, while a
// text detail may lack both its text and its signature.
ReasoningDetails read_reasoning_details(const njson& j) {
    object_of(j, "internally tagged enum ReasoningDetails");
    const std::string type = string_of(required(j, "type"));
    ReasoningDetails d;
    d.id = opt_string(j, "id");
    d.format = opt_string(j, "format");
    d.index = opt_u64(j, "index");
    if (type == "reasoning.summary") {
        d.kind = ReasoningDetails::Kind::Summary;
        d.summary = string_of(required(j, "summary"));
    } else if (type == "reasoning.encrypted") {
        d.kind = ReasoningDetails::Kind::Encrypted;
        d.data = string_of(required(j, "data"));
    } else if (type == "reasoning.text") {
        d.kind = ReasoningDetails::Kind::Text;
        d.text = opt_string(j, "text");
        d.signature = opt_string(j, "signature");
    } else {
        fail("unknown variant `" + type + "`, expected one of `reasoning.summary`, `reasoning.encrypted`, `reasoning.text`");
    }
    return d;
}

ToolCall read_tool_call(const njson& j) {
    object_of(j, "struct ToolCall");
    ToolCall c;
    c.id = string_of(required(j, "id"));
    // The type may be left out, but a present one must be the string "function"; null is refused
    // by string_of. The message can take the string directly because string_of has already checked
    // it.
    if (const njson* t = member(j, "type"); t && string_of(*t) != "function") {
        fail("unknown variant `" + t->get<std::string>() + "`, expected `function`");
    }
    const njson& f = object_of(required(j, "function"), "struct Function");
    c.function.name = string_of(required(f, "name"));
    const njson& args = required(f, "arguments");
    // Arguments normally arrive as JSON text inside a string and are parsed into a value. A
    // provider that sends the value itself, such as {"a":1} without quotes, has it kept as it is.
    if (args.is_string()) {
        c.function.arguments = json_utils::parse_tool_arguments(args.get_ref<const std::string&>());
    } else {
        c.function.arguments = Value(args);
    }
    return c;
}

// A string stays a string and an array stays a list of parts, so the two forms remain
// distinguishable after reading. The parts need just a "text" string; their type is not looked at.
ToolResultContentValue read_tool_result_content(const njson& j) {
    if (j.is_array()) {
        std::vector<TextPart> parts;
        for (const auto& e : j) {
            object_of(e, "struct ToolResultContent");
            parts.push_back(TextPart{string_of(required(e, "text"))});
        }
        return {std::move(parts)};
    }
    if (j.is_string()) return {j.get<std::string>()};
    fail("data did not match any variant of untagged enum ToolResultContentValue");
}

// The role picks the message type, and members that the chosen type does not read are ignored
// without error. "developer" reads as a system message and "model" as an assistant message, so the
// role's original spelling is not kept.
Message read_message_tree(const njson& j) {
    object_of(j, "internally tagged enum Message");
    const std::string role = string_of(required(j, "role"));
    if (role == "system" || role == "developer") {
        SystemMessage m;
        content_list(required(j, "content"), true, [&](const njson& p) {
            object_of(p, "struct SystemContent");
            // A part without a type counts as text; this is why a lone object such as
            // {"text":"Hi"} is enough here, while user and assistant parts must name their type.
            if (const njson* t = member(p, "type"); t && string_of(*t) != "text") {
                fail("unknown variant `" + t->get<std::string>() + "`, expected `text`");
            }
            m.content.push_back(string_of(required(p, "text")));
        });
        m.name = opt_string(j, "name");
        return m;
    }
    if (role == "user") {
        UserMessage m;
        content_list(required(j, "content"), true, [&](const njson& p) { m.content.push_back(read_user_part(p)); });
        m.name = opt_string(j, "name");
        return m;
    }
    if (role == "assistant" || role == "model") {
        AssistantMessage m;
        // Unlike the system and user roles, the content key may be missing altogether, as in an
        // answer made of tool calls alone.
        if (const njson* c = member(j, "content")) {
            content_list(*c, false, [&](const njson& p) {
                object_of(p, "internally tagged enum AssistantContent");
                const std::string type = string_of(required(p, "type"));
                if (type == "text") m.content.push_back(TextPart{string_of(required(p, "text"))});
                else if (type == "refusal") m.content.push_back(RefusalPart{string_of(required(p, "refusal"))});
                else fail("unknown variant `" + type + "`, expected `text` or `refusal`");
            });
        }
        m.reasoning_content = opt_string(j, "reasoning_content");
        // The second spelling is consulted when the first is absent or null. An empty
        // "reasoning_content" string counts as given, so "reasoning" is then ignored.
        if (!m.reasoning_content) m.reasoning_content = opt_string(j, "reasoning");
        m.refusal = opt_string(j, "refusal");
        // Of the audio object just the id is kept; an object without one fails the read.
        if (const njson* a = member(j, "audio"); a && !a->is_null()) {
            m.audio_id = string_of(required(object_of(*a, "struct AudioAssistant"), "id"));
        }
        m.name = opt_string(j, "name");
        if (const njson* calls = member(j, "tool_calls"); calls && !calls->is_null()) {
            if (!calls->is_array()) invalid(*calls, "a sequence");
            for (const auto& c : *calls) m.tool_calls.push_back(read_tool_call(c));
        }
        if (const njson* d = member(j, "reasoning_details"); d && !d->is_null()) {
            if (!d->is_array()) invalid(*d, "a sequence");
            for (const auto& e : *d) m.reasoning_details.push_back(read_reasoning_details(e));
        }
        if (const njson* imgs = member(j, "images"); imgs && !imgs->is_null()) {
            if (!imgs->is_array()) invalid(*imgs, "a sequence");
            for (const auto& e : *imgs) m.images.push_back(read_image_url(required(object_of(e, "struct ResponseImage"), "image_url")));
        }
        return m;
    }
    if (role == "tool") {
        return ToolResultMessage{string_of(required(j, "tool_call_id")), read_tool_result_content(required(j, "content"))};
    }
    fail("unknown variant `" + role + "`, expected one of `developer`, `system`, `user`, `assistant`, `model`, `tool`");
}

// The prompt and total counts are required. A missing completion count stays none instead of 0,
// which lets to_neutral work it out from the other two. A details object without its count gives
// 0, while absent details stay none.
Usage read_usage_tree(const njson& j) {
    object_of(j, "struct Usage");
    Usage u;
    u.prompt_tokens = u64_of(required(j, "prompt_tokens"));
    u.completion_tokens = opt_u64(j, "completion_tokens");
    u.total_tokens = u64_of(required(j, "total_tokens"));
    if (const njson* d = member(j, "prompt_tokens_details"); d && !d->is_null()) {
        u.prompt_tokens_details = PromptTokensDetails{opt_u64(object_of(*d, "struct PromptTokensDetails"), "cached_tokens").value_or(0)};
    }
    if (const njson* d = member(j, "completion_tokens_details"); d && !d->is_null()) {
        u.completion_tokens_details =
            CompletionTokensDetails{opt_u64(object_of(*d, "struct CompletionTokensDetails"), "reasoning_tokens").value_or(0)};
    }
    u.queue_time = opt_f64(j, "queue_time");
    u.prompt_time = opt_f64(j, "prompt_time");
    u.completion_time = opt_f64(j, "completion_time");
    u.total_time = opt_f64(j, "total_time");
    return u;
}

Choice read_choice_tree(const njson& j) {
    object_of(j, "struct Choice");
    Choice c;
    c.index = opt_u64(j, "index").value_or(0);
    c.message = read_message_tree(required(j, "message"));
    if (const njson* l = member(j, "logprobs"); l && !l->is_null()) c.logprobs = Value(*l);
    // Absent and null both become the empty string, which normalize_items takes as no reason
    // given.
    c.finish_reason = opt_string(j, "finish_reason").value_or("");
    return c;
}

// Lenient where the other readers are strict: content of an unexpected type gives none, and list
// entries that are not text parts are skipped. A list whose texts add up to nothing gives none,
// whereas a plain empty string is returned as an empty string.
std::optional<std::string> delta_content(const njson* c) {
    if (!c || c->is_null()) return std::nullopt;
    if (c->is_string()) return c->get<std::string>();
    if (!c->is_array()) return std::nullopt;
    std::string out;
    for (const auto& p : *c) {
        if (!p.is_object()) continue;
        auto t = p.find("type");
        auto x = p.find("text");
        if (t != p.end() && *t == "text" && x != p.end() && x->is_string()) out += x->get_ref<const std::string&>();
    }
    if (out.empty()) return std::nullopt;
    return out;
}

StreamedFinishReason streamed_finish_of(const std::string& s) {
    using K = StreamedFinishReason::Kind;
    if (s == "tool_calls") return {K::ToolCalls, {}};
    if (s == "stop") return {K::Stop, {}};
    if (s == "content_filter") return {K::ContentFilter, {}};
    if (s == "length") return {K::Length, {}};
    // An unrecognised reason is not an error: its text is carried along, and reported() later
    // passes it on as the neutral "other" reason.
    return {K::Other, s};
}

StreamedFinishReason read_streamed_finish(const njson& j) {
    if (!j.is_string()) fail("data did not match any variant of untagged enum FinishReason");
    return streamed_finish_of(j.get_ref<const std::string&>());
}

// The optional string members of a delta or choice: null, or a string.
bool fast_opt_string(internal::FrameReader& r, std::optional<std::string>& out) {
    if (r.peek() == internal::FrameReader::Kind::Null) return r.null();
    // The slot is filled before the read, so a failed read can leave it set. After false, the
    // object being filled must be thrown away, not used.
    return r.string(out.emplace());
}

// An unknown member's value: only a scalar is taken (and then ignored).
bool fast_skip(internal::FrameReader& r) { return r.scalar(); }

// With `text_only`, any text but the content must be null.
// `text_span`, when given, receives where a string content's text lies in the frame.
bool fast_delta(internal::FrameReader& r, StreamingDelta& d, bool text_only, std::size_t* text_span = nullptr) {
    using K = internal::FrameReader::Kind;
    // False means that this reader does not handle the frame, not that the frame is malformed; the
    // caller falls back on a full read. Whatever d holds at that point is unfinished.
    if (!r.begin_object()) return false;
    std::string_view k;
    while (r.next_key(k)) {
        bool ok = false;
        if (k == "content") {
            // A list of parts or any other type: the full read decides.
            const K kind = r.peek();
            // Taken after peek and before the read, so it marks the opening quote of a string
            // value.
            const std::size_t from = r.pos();
            ok = kind == K::Null ? r.null() : kind == K::String && r.string(d.content.emplace());
            if (ok && text_span && kind == K::String) {
                // The span leaves out both quotes: a string "Hi" whose opening quote is at 10 ends
                // with the reader at 14, giving 11 to 13. It addresses the frame's own bytes, so
                // escapes inside it are still as written.
                text_span[0] = from + 1;
                text_span[1] = r.pos() - 1;
            }
        } else if (text_only && (k == "refusal" || k == "reasoning" || k == "reasoning_content")) {
            // This branch has to stand before the ones that accept a string for the same keys;
            // otherwise a text-only read would take a refusal or reasoning text and the caller
            // would not learn of it.
            ok = r.peek() == K::Null && r.null();
        } else if (k == "refusal") {
            ok = fast_opt_string(r, d.refusal);
        } else if (k == "reasoning") {
            ok = fast_opt_string(r, d.reasoning);
        } else if (k == "reasoning_content") {
            ok = fast_opt_string(r, d.reasoning_content);
        } else if (k == "tool_calls" || k == "reasoning_details" || k == "images") {
            // A null list equals an absent one. Anything else, even an empty list, goes to the
            // full read, which knows how to build the entries.
            ok = r.peek() == K::Null && r.null();
        } else {
            ok = fast_skip(r);
        }
        if (!ok) return false;
    }
    // The loop's end alone does not prove that the object was complete, so the reader's failure
    // state is asked as well.
    return !r.failed();
}

// With `text_only`, the finish reasons must be null too.
bool fast_choice(internal::FrameReader& r, StreamingChoice& c, bool text_only = false, std::size_t* text_span = nullptr) {
    using K = internal::FrameReader::Kind;
    // Follows the same contract as fast_delta: on false, c is partly filled and must be dropped.
    // An explicit null for a member leaves it unset, as if it had been absent.
    if (!r.begin_object()) return false;
    std::string_view k;
    while (r.next_key(k)) {
        bool ok = false;
        if (k == "delta") {
            ok = fast_delta(r, c.delta, text_only, text_span);
        } else if (text_only && (k == "finish_reason" || k == "native_finish_reason")) {
            // A finish reason makes the frame more than text, so in text-only mode it is left to a
            // reader that can report it.
            ok = r.peek() == K::Null && r.null();
        } else if (k == "finish_reason") {
            std::optional<std::string> f;
            ok = fast_opt_string(r, f);
            if (ok && f) c.finish_reason = streamed_finish_of(*f);
        } else if (k == "native_finish_reason") {
            ok = fast_opt_string(r, c.native_finish_reason);
        } else if (k == "index") {
            ok = r.peek() == K::Null ? r.null() : r.u64(c.index.emplace());
        } else if (k == "logprobs") {
            // Log probabilities are an object when present, which this reader does not build; even
            // an empty one is left to the full read.
            ok = r.peek() == K::Null && r.null();
        } else {
            ok = fast_skip(r);
        }
        if (!ok) return false;
    }
    return !r.failed();
}

// Copies the entries without looking into them, so an entry of an unknown shape does not fail the
// chunk. Absent and null give an empty list, but any other non-list is an error.
std::vector<Value> any_list(const njson& obj, const char* key) {
    std::vector<Value> out;
    const njson* m = member(obj, key);
    if (!m || m->is_null()) return out;
    if (!m->is_array()) invalid(*m, "a sequence");
    for (const auto& e : *m) out.emplace_back(e);
    return out;
}

StreamingChoice read_streaming_choice_tree(const njson& j) {
    object_of(j, "struct StreamingChoice");
    StreamingChoice c;
    // A choice without a delta reads as one with an empty delta, while a null delta is refused by
    // object_of.
    if (const njson* d = member(j, "delta")) {
        object_of(*d, "struct StreamingDelta");
        c.delta.content = delta_content(member(*d, "content"));
        c.delta.refusal = opt_string(*d, "refusal");
        c.delta.reasoning = opt_string(*d, "reasoning");
        c.delta.reasoning_content = opt_string(*d, "reasoning_content");
        if (const njson* calls = member(*d, "tool_calls"); calls && !calls->is_null()) {
            if (!calls->is_array()) invalid(*calls, "a sequence");
            for (const auto& tc : *calls) {
                object_of(tc, "struct StreamingToolCall");
                // A stream sends a call in pieces, so the id, name and arguments may each be
                // missing from a given piece. The index defaults to 0 when it is absent or null.
                StreamingToolCall call;
                call.index = opt_u64(tc, "index").value_or(0);
                call.id = opt_string(tc, "id");
                if (const njson* f = member(tc, "function"); f && !f->is_null()) {
                    object_of(*f, "struct StreamingFunction");
                    call.function.name = opt_string(*f, "name");
                    if (const njson* a = member(*f, "arguments"); a && !a->is_null()) {
                        // Arguments stay text here, since a piece such as {"a": is not yet JSON
                        // that could be parsed. A provider that sends a value instead of a string
                        // has it written out, so the field is text in both cases.
                        call.function.arguments = a->is_string() ? a->get<std::string>() : Value(*a).dump();
                    }
                }
                c.delta.tool_calls.push_back(std::move(call));
            }
        }
        c.delta.reasoning_details = any_list(*d, "reasoning_details");
        c.delta.images = any_list(*d, "images");
    }
    if (const njson* f = member(j, "finish_reason"); f && !f->is_null()) c.finish_reason = read_streamed_finish(*f);
    c.native_finish_reason = opt_string(j, "native_finish_reason");
    c.index = opt_u64(j, "index");
    if (const njson* l = member(j, "logprobs"); l && !l->is_null()) {
        if (!l->is_object()) fail("`additional_params` must be a JSON object (or null)");
        // An empty object carries nothing and is treated as if it were absent.
        if (!l->empty()) c.logprobs = Value(*l);
    }
    return c;
}

}  // namespace

// Parses and also refuses a key repeated within one object, which the JSON library would accept
// silently. {"a":1,"a":2} fails with a duplicate field, while {"a":{"a":1}} passes because the
// inner object has its own key set.
Value parse_strict(std::string_view text) {
    // One set of seen keys per open object.
    std::vector<std::vector<std::string>> seen;
    std::string duplicate;
    // The callback is told of an object's start, its keys and its end in text order, so the last
    // set in the stack belongs to the innermost open object. Arrays need no set of their own.
    auto cb = [&](int, njson::parse_event_t ev, njson& parsed) {
        switch (ev) {
            case njson::parse_event_t::object_start: seen.emplace_back(); break;
            case njson::parse_event_t::object_end: seen.pop_back(); break;
            case njson::parse_event_t::key: {
                const auto& k = parsed.get_ref<const std::string&>();
                auto& keys = seen.back();
                // The first repeated key is remembered and reported after the parse; throwing is
                // left until the text is known to be valid JSON.
                if (duplicate.empty() && std::find(keys.begin(), keys.end(), k) != keys.end()) duplicate = k;
                keys.push_back(k);
                break;
            }
            default: break;
        }
        // Returning false would make the parser discard the value, so this must stay true even
        // after a duplicate was found.
        return true;
    };
    njson out = njson::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/false);
    // Tested before the duplicate, so text that is both malformed and has a repeated key is
    // reported as a syntax error.
    if (out.is_discarded()) {
        // The project reader gives the positioned syntax error.
        Value::parse(text);
        // Reached if the second parser accepts what the first refused; without it a discarded
        // value would be passed on.
        fail("invalid JSON");
    }
    if (!duplicate.empty()) fail("duplicate field `" + duplicate + "`");
    return Value(std::move(out));
}

Message read_message(const Value& v) { return read_message_tree(v.raw()); }
Usage read_usage(const Value& v) { return read_usage_tree(v.raw()); }
// These two overloads let read_chunk be written once: the type of its usage slot decides whether
// the member is decoded into counts or kept as the raw value.
void read_usage_as(const Value& v, Usage& out) { out = read_usage_tree(v.raw()); }
void read_usage_as(const Value& v, Value& out) { out = v; }
StreamingChoice read_streaming_choice(const Value& v) { return read_streaming_choice_tree(v.raw()); }

// Runs on a choice that has not been validated yet, so an unexpected shape gives false instead of
// throwing. It goes through the neutral mapping, so "max_tokens" and "model_length" count as a
// length finish just as "length" does.
bool openai_length_finish(const Value& choice) {
    const njson& c = choice.raw();
    if (!c.is_object()) return false;
    auto f = c.find("finish_reason");
    return f != c.end() && f->is_string() &&
           map_openai_finish_reason(f->get_ref<const std::string&>()).kind == FinishReason::Kind::Length;
}

// True for arguments that look cut off: a string that is blank or not valid JSON, such as {"a":
// with nothing after it. A call with no arguments string at all gives false, since it is for the
// reader to judge that shape.
bool incomplete_arguments(const Value& tool_call) {
    const njson& c = tool_call.raw();
    if (!c.is_object()) return false;
    auto f = c.find("function");
    if (f == c.end() || !f->is_object()) return false;
    auto a = f->find("arguments");
    if (a == f->end() || !a->is_string()) return false;
    const auto& s = a->get_ref<const std::string&>();
    if (s.find_first_not_of(" \t\r\n") == std::string::npos) return true;
    return !njson::accept(s);
}

namespace {
// Points into the given choice, so changes made through the pointer change the choice. A null
// result means that there is no list to work on, and both callers treat that as nothing to do.
njson* tool_calls_of(njson& choice) {
    if (!choice.is_object()) return nullptr;
    auto m = choice.find("message");
    if (m == choice.end() || !m->is_object()) return nullptr;
    auto t = m->find("tool_calls");
    if (t == m->end() || !t->is_array()) return nullptr;
    return &*t;
}
}  // namespace

bool repair_incomplete_arguments(Value& choice) {
    njson* calls = tool_calls_of(choice.raw());
    if (!calls) return false;
    bool changed = false;
    for (auto& c : *calls) {
        if (incomplete_arguments(Value(c))) {
            // incomplete_arguments was true, so the function object and its arguments string
            // exist, and the subscripts replace a value without creating members. The replacement
            // is the text "{}", keeping the wire's string form.
            c["function"]["arguments"] = "{}";
            changed = true;
        }
    }
    return changed;
}

// Rebuilds the list from the complete calls in their old order and returns how many were left out.
// Of three calls whose second is cut off, the first and third remain and the result is 1. If none
// is complete, an empty list remains.
std::size_t drop_incomplete_arguments(Value& choice) {
    njson* calls = tool_calls_of(choice.raw());
    if (!calls) return 0;
    njson kept = njson::array();
    std::size_t dropped = 0;
    for (auto& c : *calls) {
        if (incomplete_arguments(Value(c))) ++dropped;
        else kept.push_back(std::move(c));
    }
    *calls = std::move(kept);
    return dropped;
}

ReasoningDetails read_reasoning_detail(const Value& v) { return read_reasoning_details(v.raw()); }

// Reads the choices in order. Where `when` says that the output was cut by its length limit, tool
// calls with unfinished arguments are removed first, so one truncated call does not cost the rest
// of the answer.
std::vector<Choice> read_choices(const Value& choices, const LengthFinishTest& when) {
    const njson& arr = choices.raw();
    if (!arr.is_array()) invalid(arr, "a sequence");
    std::vector<Choice> out;
    for (const auto& raw : arr) {
        // Works on a copy, because dropping calls edits the choice and the caller's tree is const.
        Value choice(raw);
        if (when(choice)) {
            // A trial copy with the cut arguments replaced by "{}" shows whether truncation is the
            // sole thing wrong with the choice. If it still does not read, there is another fault,
            // and dropping the calls could hide it.
            Value repaired = choice;
            if (repair_incomplete_arguments(repaired)) {
                bool reads = true;
                try {
                    read_choice_tree(repaired.raw());
                } catch (const json::DecodeError&) {
                    reads = false;
                }
                // When the trial failed, the choice is left untouched, and the read at the end of
                // the loop works on what the provider sent.
                if (reads) {
                    const std::size_t dropped = drop_incomplete_arguments(choice);
                    log::event(log::Level::Debug, kCompatTarget,
                               "dropping tool calls incomplete under an output-length finish reason",
                               {{"dropped", std::to_string(dropped)}});
                }
            }
        }
        // Also the path of choices that `when` did not select; their arguments reach the reader
        // unchanged, whatever state they are in.
        out.push_back(read_choice_tree(choice.raw()));
    }
    return out;
}

// Id, model and choices are required; a mismatch in one member fails the whole read, which is the
// signal read_api_response relies on. A missing "object" keeps the field's default, but a null one
// is an error.
CompletionResponse read_completion_response(const Value& v) {
    const njson& j = object_of(v.raw(), "struct CompletionResponse");
    CompletionResponse r;
    r.id = string_of(required(j, "id"));
    if (const njson* o = member(j, "object")) r.object = string_of(*o);
    r.created = opt_u64(j, "created").value_or(0);
    r.model = string_of(required(j, "model"));
    r.system_fingerprint = opt_string(j, "system_fingerprint");
    r.service_tier = opt_string(j, "service_tier");
    r.choices = read_choices(Value(required(j, "choices")), openai_length_finish);
    if (const njson* u = member(j, "usage"); u && !u->is_null()) r.usage = read_usage_tree(*u);
    return r;
}

std::optional<std::string> error_envelope_message(const Value& body) {
    if (!body.raw().is_object()) return std::nullopt;
    return internal::error_message(body);
}

ApiResponse<CompletionResponse> read_api_response(std::string_view body) {
    // Stands outside the try: text that is not JSON, or that repeats a key, is neither a
    // completion nor an error envelope, and its own message should reach the caller.
    const Value tree = parse_strict(body);
    try {
        // The completion is tried first, so a body that reads as one is returned as one even if it
        // also has an error member.
        return {read_completion_response(tree)};
    } catch (const json::DecodeError&) {
    }
    // The reason why the completion did not read is given up here; if there is no envelope message
    // either, the caller sees the general failure below.
    if (auto message = error_envelope_message(tree)) return {std::move(*message)};
    fail("data did not match any variant of untagged enum ApiResponse");
}

// The full read of one stream frame. Members other than id, model, choices and usage are kept by
// name in `extra`, not dropped. A repeated key has already been refused by parse_strict, so no
// member is met twice.
template <class U>
StreamingCompletionChunk<U> read_chunk(std::string_view data) {
    const Value tree = parse_strict(data);
    const njson& j = object_of(tree.raw(), "struct StreamingCompletionChunk");
    StreamingCompletionChunk<U> c;
    bool have_choices = false;
    for (auto it = j.begin(); it != j.end(); ++it) {
        const std::string& k = it.key();
        if (k == "id") {
            if (!it->is_null()) c.id = string_of(*it);
        } else if (k == "model") {
            if (!it->is_null()) c.model = string_of(*it);
        } else if (k == "choices") {
            if (!it->is_array()) invalid(*it, "a sequence");
            for (const auto& ch : *it) c.choices.push_back(read_streaming_choice_tree(ch));
            have_choices = true;
        } else if (k == "usage") {
            // The slot is created first, and its type U selects the matching read_usage_as
            // overload. A null usage leaves the slot empty.
            if (!it->is_null()) read_usage_as(Value(*it), c.usage.emplace());
        } else {
            c.extra.emplace(k, Value(*it));
        }
    }
    // An empty list passes, as in a frame that carries just the usage; the key itself has to be
    // there.
    if (!have_choices) fail("missing field `choices`");
    return c;
}
// The template's body is in this source file, so other files can link against these two
// instantiations; a further usage type needs its own line here.
template StreamingCompletionChunk<Usage> read_chunk<Usage>(std::string_view);
template StreamingCompletionChunk<Value> read_chunk<Value>(std::string_view);

// Reads a simple frame straight from its text, without a JSON tree. On false the caller must
// discard c, which may be half filled, and use the full read. On true with `unchanged` given, an
// empty `extra` can mean that the other members equal those of the frame before.
bool read_chunk_fast(std::string_view data, StreamingCompletionChunk<Value>& c, std::string* unchanged) {
    using K = internal::FrameReader::Kind;
    struct Other {
        std::string_view key;
        std::string_view text;
        K kind;
    };
    // Fixed room avoids an allocation for each frame. A ninth other member finds no place, ok
    // stays false, and the frame goes to the full read.
    Other others[8];
    std::size_t n_others = 0;
    internal::FrameReader r(data);
    if (!r.begin_object()) return false;
    bool have_choices = false;
    std::string_view k;
    while (r.next_key(k)) {
        bool ok = false;
        if (k == "id") {
            ok = fast_opt_string(r, c.id);
        } else if (k == "model") {
            ok = fast_opt_string(r, c.model);
        } else if (k == "choices") {
            ok = r.begin_array();
            while (ok && r.more()) ok = fast_choice(r, c.choices.emplace_back());
            ok = ok && !r.failed();
            have_choices = true;
        } else if (k == "usage") {
            // A frame with real usage figures is left to the full read, which builds them.
            ok = r.peek() == K::Null && r.null();
        } else if (n_others < std::size(others)) {
            // Other members are kept as they are: scalars only here.
            const K kind = r.peek();
            const std::size_t from = r.pos();
            ok = r.scalar();
            // The slice keeps the value exactly as written, quotes included, so that it can be
            // compared with the last frame's text without decoding.
            others[n_others++] = Other{k, data.substr(from, r.pos() - from), kind};
        }
        if (!ok) return false;
    }
    // Nothing may follow the object, and a frame without "choices" is left to the full read, which
    // reports the missing field.
    if (r.failed() || !r.end() || !have_choices) return false;
    if (unchanged) {
        // Compared piece by piece first: the text is built only when it changed.
        std::string_view last = *unchanged;
        bool same = true;
        // The stored form is key, colon, raw value, comma for each member in frame order, for
        // example object:"x",created:17, with the closing comma. Matching pieces are cut from the
        // front of `last`; the first mismatch ends the comparison.
        for (std::size_t i = 0; same && i < n_others; ++i) {
            for (std::string_view piece : {others[i].key, std::string_view(":"), others[i].text, std::string_view(",")}) {
                same = same && last.starts_with(piece);
                if (same) last.remove_prefix(piece.size());
            }
        }
        // The remainder must be empty too, or a frame that lacks the last frame's final members
        // would pass as equal. Returning here skips filling c.extra, so the caller has to keep
        // using the members it got earlier.
        if (same && last.empty()) return true;
        std::string text;
        for (std::size_t i = 0; i < n_others; ++i) {
            text.append(others[i].key).push_back(':');
            text.append(others[i].text).push_back(',');
        }
        *unchanged = std::move(text);
    }
    for (std::size_t i = 0; i < n_others; ++i) {
        const Other& o = others[i];
        njson v;
        // A second reader over the slice alone decodes the value now that it is known to be
        // needed.
        internal::FrameReader value(o.text);
        switch (o.kind) {
            case K::String: {
                std::string s;
                value.string(s);
                v = std::move(s);
                break;
            }
            case K::Number: {
                std::uint64_t u = 0;
                value.u64(u);
                v = u;
                break;
            }
            case K::True: v = true; break;
            case K::False: v = false; break;
            // Null needs no work, since a new njson is already null.
            default: break;
        }
        c.extra.emplace(std::string(o.key), Value(std::move(v)));
    }
    return true;
}

// The narrowest reader: it accepts a frame that holds one choice with text and whose other members
// equal `last`, which has the form read_chunk_fast stores in `unchanged`. On false, c must be
// ignored, because its fields may have been written before the refusal.
bool read_text_chunk(std::string_view data, std::string_view last, TextChunk& c) {
    using K = internal::FrameReader::Kind;
    internal::FrameReader r(data);
    if (!r.begin_object()) return false;
    bool have_choices = false;
    std::string_view k;
    while (r.next_key(k)) {
        bool ok = false;
        if (k == "id" || k == "model") {
            std::optional<std::string_view>& slot = k == "id" ? c.id : c.model;
            if (r.peek() == K::Null) {
                ok = r.null();
            } else {
                // The id and model are string views and not copies, so the text behind them has to
                // stay alive for as long as c is used.
                ok = r.plain_string(slot.emplace());
            }
        } else if (k == "choices") {
            // One choice only: the others would need their own reading.
            ok = r.begin_array();
            for (std::size_t n = 0; ok && r.more(); ++n) {
                StreamingChoice choice;
                // A second choice makes ok false without being read, since n is then 1. The call
                // passes text_only, so a refusal, reasoning or finish reason also turns the frame
                // away.
                ok = n == 0 && fast_choice(r, choice, true, c.content_span);
                // A missing index counts as the first choice. For another index the frame is still
                // accepted, with has_choice false, so the caller has to look at the flag before it
                // uses the content.
                c.has_choice = !choice.index || *choice.index == 0;
                c.content = std::move(choice.delta.content);
            }
            ok = ok && !r.failed();
            have_choices = true;
        } else if (k == "usage") {
            ok = r.peek() == K::Null && r.null();
        } else {
            // Each other member must be the next one of the last frame's text.
            r.peek();
            // Taken after the peek, so that the slice starts at the value itself and matches the
            // stored form.
            const std::size_t from = r.pos();
            ok = r.scalar();
            const std::string_view text = data.substr(from, r.pos() - from);
            for (std::string_view piece : {k, std::string_view(":"), text, std::string_view(",")}) {
                // Order matters as well as content: if `last` is object:"x",created:5, then a
                // frame with created 6 fails at the number, and one that puts created first fails
                // at the key.
                ok = ok && last.starts_with(piece);
                if (ok) last.remove_prefix(piece.size());
            }
        }
        if (!ok) return false;
    }
    // Members left over in `last` mean that this frame lacks something the earlier one had, so it
    // is not a plain repeat.
    return !r.failed() && r.end() && have_choices && last.empty();
}

// ---- writing back

Value to_value(const Usage& u) {
    // The two required counts are written in any case; an optional one is left out when unset, not
    // written as null, so read_usage gets back the same set of values.
    njson out{{"prompt_tokens", u.prompt_tokens}, {"total_tokens", u.total_tokens}};
    if (u.completion_tokens) out["completion_tokens"] = *u.completion_tokens;
    // The double braces make an object with one member; with single braces the library would build
    // an array of the name and the number.
    if (u.prompt_tokens_details) out["prompt_tokens_details"] = {{"cached_tokens", u.prompt_tokens_details->cached_tokens}};
    if (u.completion_tokens_details) {
        out["completion_tokens_details"] = {{"reasoning_tokens", u.completion_tokens_details->reasoning_tokens}};
    }
    if (u.queue_time) out["queue_time"] = *u.queue_time;
    if (u.prompt_time) out["prompt_time"] = *u.prompt_time;
    if (u.completion_time) out["completion_time"] = *u.completion_time;
    if (u.total_time) out["total_time"] = *u.total_time;
    return Value(std::move(out));
}

// Absent logprobs, fingerprint and usage are written as null, while an absent service tier is left
// out. The readers above take null and absence alike for these members, so the result can be read
// again.
Value to_value(const CompletionResponse& r) {
    njson choices = njson::array();
    for (const auto& c : r.choices) {
        choices.push_back({{"index", c.index},
                           {"message", to_value(c.message).raw()},
                           {"logprobs", c.logprobs ? c.logprobs->raw() : njson(nullptr)},
                           {"finish_reason", c.finish_reason}});
    }
    njson out{{"id", r.id},
              {"object", r.object},
              {"created", r.created},
              {"model", r.model},
              {"system_fingerprint", r.system_fingerprint ? njson(*r.system_fingerprint) : njson(nullptr)},
              {"choices", std::move(choices)},
              {"usage", r.usage ? to_value(*r.usage).raw() : njson(nullptr)}};
    if (r.service_tier) out["service_tier"] = *r.service_tier;
    return Value(std::move(out));
}

// The four known reasons become plain strings and any other an object, so {"other":"stop"} cannot
// be confused with the real "stop".
Value finish_reason_value(const FinishReason& f) {
    switch (f.kind) {
        case FinishReason::Kind::Stop: return Value(njson("stop"));
        case FinishReason::Kind::Length: return Value(njson("length"));
        case FinishReason::Kind::ToolCalls: return Value(njson("tool_calls"));
        case FinishReason::Kind::ContentFilter: return Value(njson("content_filter"));
        default: return Value(njson{{"other", f.other}});
    }
}

// Converts the typed usage to a raw value and hands over to the other overload, so the member
// names are kept in one place. The initialiser goes by position: its order must follow the fields
// of StreamingCompletionResponse.
Value to_value(const StreamingCompletionResponse<Usage>& r) {
    StreamingCompletionResponse<Value> v{to_value(r.usage), r.finish_reason, r.response_id, r.model,
                                         r.provider_request_id, r.logprobs, r.additional_params};
    return to_value(v);
}

Value to_value(const StreamingCompletionResponse<Value>& r) {
    njson out{{"usage", r.usage.raw()}};
    if (r.finish_reason) out["finish_reason"] = finish_reason_value(*r.finish_reason).raw();
    if (r.response_id) out["response_id"] = *r.response_id;
    if (r.model) out["model"] = *r.model;
    if (r.provider_request_id) out["provider_request_id"] = *r.provider_request_id;
    if (r.logprobs) out["logprobs"] = r.logprobs->raw();
    // An empty set is left out rather than written as an empty object.
    if (!r.additional_params.empty()) {
        njson extra = njson::object();
        for (const auto& [k, v] : r.additional_params) extra[k] = v.raw();
        out["additional_params"] = std::move(extra);
    }
    return Value(std::move(out));
}

// ---- normalisation

FinishReason map_openai_finish_reason(std::string_view t) {
    using K = FinishReason::Kind;
    // The comparison is exact, including case, and some reasons have several spellings. What
    // matches none keeps its text as the "other" reason instead of failing.
    if (t == "stop") return FinishReason::of(K::Stop);
    if (t == "length" || t == "max_tokens" || t == "model_length") return FinishReason::of(K::Length);
    if (t == "tool_calls" || t == "function_call") return FinishReason::of(K::ToolCalls);
    if (t == "content_filter") return FinishReason::of(K::ContentFilter);
    return FinishReason::other_reason(std::string(t));
}

// None means that the stream has given no reason so far, which differs from a reason that was
// given but not recognised.
std::optional<FinishReason> CompatibleFinishReason::reported() const {
    if (!reason) return std::nullopt;
    using S = StreamedFinishReason::Kind;
    using K = FinishReason::Kind;
    switch (reason->kind) {
        case S::ToolCalls: return FinishReason::of(K::ToolCalls);
        case S::Stop: return FinishReason::of(K::Stop);
        case S::ContentFilter: return FinishReason::of(K::ContentFilter);
        case S::Length: return FinishReason::of(K::Length);
        default: return FinishReason::other_reason(reason->other);
    }
}

kiln_core::Usage to_neutral(const Usage& u) {
    kiln_core::Usage out;
    out.input_tokens = u.prompt_tokens;
    // Without a completion count, the output is the total less the prompt: 42 total and 30 prompt
    // give 12. The comparison guards the unsigned subtraction, so a total of 20 with 30 prompt
    // gives 0 and not a huge number.
    out.output_tokens = u.completion_tokens ? *u.completion_tokens
                                            : (u.total_tokens > u.prompt_tokens ? u.total_tokens - u.prompt_tokens : 0);
    out.total_tokens = u.total_tokens;
    out.cache_read_input_tokens = u.prompt_tokens_details ? u.prompt_tokens_details->cached_tokens : 0;
    out.reasoning_tokens = u.completion_tokens_details ? u.completion_tokens_details->reasoning_tokens : 0;
    return out;
}

// The last step for a whole answer: decides whether an empty one is acceptable, settles the finish
// reason and fills the neutral response.
kiln_core::CompletionResponse normalize_items(std::string provider, std::vector<kiln_core::AssistantContent> items,
                                              const std::string& finish_text, std::optional<std::string> response_id,
                                              std::optional<std::string> model, kiln_core::Usage usage) {
    std::optional<FinishReason> finish;
    if (!finish_text.empty()) finish = map_openai_finish_reason(finish_text);
    const bool cut = finish && (finish->kind == FinishReason::Kind::Length || finish->kind == FinishReason::Kind::ContentFilter);
    // An answer cut by the length limit or a content filter may well be empty, and the finish
    // reason then tells the caller why. Empty for any other reason, or for none, is an error.
    if (items.empty() && !cut) throw CompletionError::response("Response contained no message or tool call (empty)");
    bool has_call = false;
    // Must run before the items are moved into the response below.
    for (const auto& i : items) has_call = has_call || std::holds_alternative<kiln_core::ToolCall>(i);
    kiln_core::CompletionResponse out;
    out.choice = std::move(items);
    out.usage = usage;
    out.provider = std::move(provider);
    out = std::move(out).with_optional_response_id(std::move(response_id)).with_optional_model(std::move(model));
    // Some providers report "stop" although the answer holds tool calls. Callers that go by the
    // finish reason would then not run them, so it is corrected here; other reasons, such as
    // length, are left as they are.
    if (finish && finish->kind == FinishReason::Kind::Stop && has_call) finish = FinishReason::of(FinishReason::Kind::ToolCalls);
    out.finish_reason = std::move(finish);
    return out;
}

// Uses the first choice and ignores the rest. The items come out in a fixed order: the texts, then
// the reasoning, then the tool calls.
kiln_core::CompletionResponse normalize_openai_response(std::string provider, std::vector<Choice> choices,
                                                        std::optional<std::string> response_id,
                                                        std::optional<std::string> model, kiln_core::Usage usage) {
    if (choices.empty()) throw CompletionError::response("Response contained no choices");
    Choice& c = choices.front();
    const auto* m = std::get_if<AssistantMessage>(&c.message);
    if (!m) throw CompletionError::response("Response did not contain a valid message or tool call");
    std::vector<kiln_core::AssistantContent> items;
    for (const auto& p : m->content) {
        // A refusal part is passed on as ordinary text, and empty texts are dropped so that they
        // do not make an empty answer look filled.
        const std::string& t = std::holds_alternative<TextPart>(p) ? std::get<TextPart>(p).text : std::get<RefusalPart>(p).refusal;
        if (!t.empty()) items.push_back(kiln_core::AssistantContent::text(t));
    }
    // The message-level refusal is a fallback for when the content gave no text, which avoids
    // showing the same refusal twice.
    if (items.empty() && m->refusal && !m->refusal->empty()) items.push_back(kiln_core::AssistantContent::text(*m->refusal));
    if (m->reasoning_content) items.push_back(Reasoning::make_with_signature(*m->reasoning_content, std::nullopt));
    for (const auto& call : m->tool_calls) {
        items.push_back(kiln_core::AssistantContent::tool_call(call.id, call.function.name, call.function.arguments));
    }
    return normalize_items(std::move(provider), std::move(items), c.finish_reason, std::move(response_id), std::move(model), usage);
}

kiln_core::CompletionResponse normalize(CompletionResponse response, std::string provider) {
    // A response without usage gets a default-made neutral usage, not an error.
    const kiln_core::Usage usage = response.usage ? to_neutral(*response.usage) : kiln_core::Usage{};
    return normalize_openai_response(std::move(provider), std::move(response.choices), std::move(response.id),
                                     std::move(response.model), usage);
}

namespace {

// Whether the key "error" (with its quotes) or a backslash occurs in the
// text, in one pass. Without an escape a key "error" can only be written so.
// Sixteen places at a time are tested for a backslash or a quote followed by
// 'e' (rare in a chunk); only such a place is looked at further.
bool holds_error_key_or_escape(std::string_view d) {
    constexpr std::string_view key = "\"error\"";
    const char* p = d.data();
    const std::size_t n = d.size();
    // The length is tested first so that memcmp does not read past the end. k is below n at each
    // call, so the subtraction cannot wrap.
    const auto key_at = [&](std::size_t k) { return n - k >= key.size() && std::memcmp(p + k, key.data(), key.size()) == 0; };
    const auto at = [&](std::size_t k) { return p[k] == '\\' || (p[k] == '"' && key_at(k)); };
#if defined(__SSE2__)
    // A block tests 16 places and also reads the byte after the last one, so it needs 17 bytes;
    // shorter text goes to the plain loop.
    if (n >= 17) {
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i e = _mm_set1_epi8('e');
        const __m128i backslash = _mm_set1_epi8('\\');
        // The candidates among the places i .. i+15 (the byte after each is read too).
        const auto hits = [&](std::size_t i) {
            // Two unaligned loads one byte apart put each place beside its successor, so a quote
            // followed by 'e' is found with one AND.
            const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            const __m128i after = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
            return _mm_or_si128(_mm_cmpeq_epi8(here, backslash),
                                _mm_and_si128(_mm_cmpeq_epi8(here, quote), _mm_cmpeq_epi8(after, e)));
        };
        const auto block = [&](std::size_t i) {
            // Each set bit of the mask is one candidate place: the count of trailing zeros gives
            // the lowest, and m & (m - 1) clears it for the next turn.
            for (auto m = static_cast<unsigned>(_mm_movemask_epi8(hits(i))); m != 0; m &= m - 1) {
                if (at(i + static_cast<std::size_t>(__builtin_ctz(m)))) return true;
            }
            return false;
        };
        // For n = 60 the paired loop covers places 0 to 31 and the single loop 32 to 47, leaving i
        // at 48. The closing block starts at 43 and covers up to 58. Place 59 is then tested for a
        // backslash alone, since the key cannot start at the last byte.
        std::size_t i = 0;
        // Two blocks at a time, looked at one by one only when either has a candidate.
        for (; i + 33 <= n; i += 32) {
            if (_mm_movemask_epi8(_mm_or_si128(hits(i), hits(i + 16))) != 0 && (block(i) || block(i + 16))) return true;
        }
        for (; i + 17 <= n; i += 16) {
            if (block(i)) return true;
        }
        // The places left but the last, in one block overlapping the ones done.
        return (i < n - 1 && block(n - 17)) || p[n - 1] == '\\';
    }
#endif
    for (std::size_t k = 0; k < n; ++k) {
        if (at(k)) return true;
    }
    return false;
}

}  // namespace

// Gives a value when the frame is an error event and none for anything else, malformed text
// included. The tests run from cheap to costly: a byte scan, a scan for the member, and a full
// parse for the few frames that remain.
std::optional<ProviderResponseError> provider_response_from_compatible_sse_data(std::string_view data) {
    // Most frames are chunks. Without the quoted key and without escapes
    // (which could spell it) no key can be "error"; else a scan for the
    // member rules them out without building them.
    if (!holds_error_key_or_escape(data)) return std::nullopt;
    static constexpr std::string_view keys[] = {"error"};
    try {
        auto scan = internal::scan_discriminators(data, keys, false);
        // The byte scan can hit on an escape in ordinary text or on "error" as a value or a nested
        // key; this rules those frames out before a tree is built.
        if (!scan || !(*scan)[0].seen) return std::nullopt;
    } catch (const json::DecodeError&) {
        // Broken JSON is not reported from here; reading the same data as a chunk gives the proper
        // error.
        return std::nullopt;
    }
    const njson j = njson::parse(data.begin(), data.end(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    auto e = j.find("error");
    if (e == j.end()) return std::nullopt;
    // Some chunks carry an "error" member that says nothing, such as null or an empty string;
    // those are not events. An object counts even when it is empty.
    const bool error_event = e->is_object() || (e->is_string() && !e->get_ref<const std::string&>().empty());
    auto c = j.find("choices");
    // A frame that still delivers choices is treated as a chunk in spite of its error member; an
    // empty list does not prevent the error.
    if (!error_event || (c != j.end() && c->is_array() && !c->empty())) return std::nullopt;
    if (e->is_object()) {
        auto m = e->find("message");
        // Just the log line depends on a readable message; the error is returned with or without
        // one.
        if (m != e->end() && m->is_string()) {
            log::event(log::Level::Warn, kCompatTarget, "provider returned a streaming error event",
                       {{"message", m->get<std::string>()}});
        }
    }
    // The frame's full text is handed on unchanged, so the caller can see details that are not
    // picked out here.
    return ProviderResponseError{std::nullopt, std::string(data), std::nullopt, std::nullopt};
}

}  // namespace velmora::kiln_core::providers::openai
