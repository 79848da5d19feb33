/*
 * Turns server-sent events into the frames a provider adapter reads, and holds helpers for reading
 * them. The event source is wrapped so that event data passes a filter, which lets it through,
 * skips it or ends the stream with an error; frames go out copied or lent. A scanner finds named
 * members in a frame's JSON without building a tree, and turns to the full parser for escaped
 * strings and for error messages. The reasoning lifecycle closes open reasoning before text or
 * other items follow. The remaining functions measure, log and trace payloads and take the message
 * out of an error document.
 */
#include "kiln/core/providers/internal/wire.hpp"

#include <cstring>
#include <nlohmann/json.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/utf8_util.hpp"
#include "kiln/core/providers/openai/response.hpp"
#include "kiln/core/telemetry/log.hpp"

namespace velmora::kiln_core::providers::internal {
namespace {

using njson = nlohmann::json;
constexpr std::string_view kAdapterTarget = "kiln_core::providers::internal::adapter";
constexpr std::string_view kSseTarget = "kiln_core::providers::internal::sse_transport";

// Counts the bytes a serialisation would write.
class ByteCounter final : public nlohmann::detail::output_adapter_protocol<char> {
public:
    // Counts into the caller's variable, so what was counted before a throw is still there once
    // the serializer is gone.
    explicit ByteCounter(std::uint64_t& n) : n_(n) {}
    void write_character(char) override { ++n_; }
    void write_characters(const char*, std::size_t length) override { n_ += length; }

private:
    std::uint64_t& n_;
};

// Stops at the first other byte: a frame's first one, nearly always.
bool blank(std::string_view s) {
    for (const char c : s) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\f' && c != '\v') return false;
    }
    return true;
}

// A validating pass over JSON text that builds nothing. Strings are only
// delimited (a backslash takes the byte after it): their bytes are checked
// by the frame's one full read.
class Scanner {
public:
    // The text is borrowed and must outlive the scanner. A method that returns false may have
    // moved the cursor partway, so callers give up on the text and do not retry.
    explicit Scanner(std::string_view t) : p_(t.data()), e_(t.data() + t.size()) {}

    void ws() {
        // Compact frames have none: one test for the common case.
        while (p_ < e_ && static_cast<unsigned char>(*p_) <= ' ' &&
               (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) {
            ++p_;
        }
    }
    bool at_end() const { return p_ >= e_; }
    // Reads without a bounds test: at_end() must have been false.
    char peek() const { return *p_; }
    bool eat(char c) {
        if (p_ < e_ && *p_ == c) {
            ++p_;
            return true;
        }
        return false;
    }
    const char* pos() const { return p_; }

    // After an opening quote: past the closing one; `escaped` is set when the
    // string holds a backslash.
    bool string_rest(bool& escaped) {
        const char* p = p_;
        for (;;) {
            p = quote_or_backslash(p, e_);
            if (p == e_) return false;
            if (*p == '"') {
                p_ = p + 1;
                return true;
            }
            escaped = true;
            // A backslash as the last byte has nothing to take with it, so the string cannot be
            // closed.
            if (e_ - p < 2) return false;
            p += 2;
        }
    }

    bool value(int depth) {
        // Bounds the recursion, and with it the stack a deeply nested frame can use.
        // scan_members() passes 1 for members, since the outer object is level 0.
        if (depth > 128) return false;
        ws();
        if (p_ >= e_) return false;
        bool escaped = false;
        switch (*p_) {
            case '"': ++p_; return string_rest(escaped);
            case '{': ++p_; return object_rest(depth);
            case '[': ++p_; return array_rest(depth);
            case 't': return literal("true");
            case 'f': return literal("false");
            case 'n': return literal("null");
            // Other bytes land here too; number() refuses what starts with neither a minus sign
            // nor a digit.
            default: return number();
        }
    }

private:
    static const char* quote_or_backslash(const char* p, const char* e) {
#if defined(__SSE2__)
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i slash = _mm_set1_epi8('\\');
        // Blocks are loaded while 16 bytes remain and the rest goes byte by byte, so no load
        // reaches past `e`.
        for (; e - p >= 16; p += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const int m = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)));
            // Bit i of the mask is byte i of the block, so the lowest set bit is the first match.
            // Returning a later one would skip a closing quote.
            if (m) return p + __builtin_ctz(static_cast<unsigned>(m));
        }
#endif
        while (p < e && *p != '"' && *p != '\\') ++p;
        return p;
    }

    bool object_rest(int depth) {
        ws();
        // The empty object is settled before the loop, so a comma must be followed by a key and
        // {"a":1,} is refused.
        if (eat('}')) return true;
        for (;;) {
            ws();
            bool escaped = false;
            if (!eat('"') || !string_rest(escaped)) return false;
            ws();
            if (!eat(':')) return false;
            if (!value(depth + 1)) return false;
            ws();
            if (eat('}')) return true;
            if (!eat(',')) return false;
        }
    }

    bool array_rest(int depth) {
        ws();
        // As with objects, the empty case is settled first; in [1,] value() then meets the bracket
        // and refuses it.
        if (eat(']')) return true;
        for (;;) {
            if (!value(depth + 1)) return false;
            ws();
            if (eat(']')) return true;
            if (!eat(',')) return false;
        }
    }

    bool literal(std::string_view word) {
        // The length is tested before the bytes, so a word cut off by the end of the text is not
        // read past it. In truex the x is left over and fails in the caller, which expects a
        // comma, a bracket or the end.
        if (static_cast<std::size_t>(e_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
        p_ += word.size();
        return true;
    }
    bool digits() {
        const char* start = p_;
        while (p_ < e_ && *p_ >= '0' && *p_ <= '9') ++p_;
        return p_ > start;
    }
    bool number() {
        eat('-');
        // A leading zero stands alone: in 01 the number ends after the 0, and the 1 then fails in
        // the caller.
        if (eat('0')) {
        } else if (!digits()) {
            return false;
        }
        // A point needs digits after it, as does an exponent below, so 1. and 1e+ are both
        // refused.
        if (eat('.') && !digits()) return false;
        if (p_ < e_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (!eat('+')) eat('-');
            if (!digits()) return false;
        }
        return true;
    }

    const char* p_;
    const char* const e_;
};

[[noreturn]] void reader_error(std::string_view text) {
    // The reader names the fault and where it is.
    Value::parse(text);
    // Reached when the parser takes text the scanner refused. The function must not return,
    // because its callers would carry on as if the text were good.
    throw json::DecodeError(json::ErrorCategory::Syntax, "invalid JSON");
}

// The text of a quoted JSON string; a string the reader refuses fails with
// the reader's error on the whole frame.
std::string decode_string(std::string_view quoted, std::string_view text) {
    try {
        return Value::parse(quoted).raw().get<std::string>();
    } catch (const json::DecodeError&) {
        reader_error(text);
    }
}

void keep_value(KeyScan& k, std::string_view quoted, bool escaped, std::string_view text) {
    // `quoted` includes both quotes, so it is at least two bytes long and the subtraction cannot
    // wrap. Without a backslash the bytes between the quotes are already the value.
    k.value = escaped ? decode_string(quoted, text) : std::string(quoted.substr(1, quoted.size() - 2));
}

void keep_value(KeyView& k, std::string_view quoted, bool escaped, std::string_view text) {
    if (escaped) {
        // The decoded text is stored in the entry before the value is set from it, so the value
        // does not refer to a temporary.
        k.decoded = decode_string(quoted, text);
        k.value = k.decoded;
    } else {
        k.value = quoted.substr(1, quoted.size() - 2);
    }
}

// The members of an object scanned into `out` (one fresh entry per key);
// false when the text is not an object.
template <class Entry>
bool scan_members(std::string_view text, std::span<const std::string_view> keys, bool reject_duplicates, Entry* out) {
    // Walks the object once. Members not asked for are checked and passed over, and the walk goes
    // on to the end even when the wanted keys have been found, so a syntax fault late in the frame
    // still throws.
    Scanner s(text);
    s.ws();
    if (s.at_end()) reader_error(text);
    if (s.peek() != '{') {
        // A well-formed array or scalar gives false while broken text throws, so the caller can
        // tell the two apart.
        if (!s.value(0)) reader_error(text);
        s.ws();
        if (!s.at_end()) reader_error(text);
        return false;
    }
    s.eat('{');
    s.ws();
    if (!s.eat('}')) {
        while (true) {
            s.ws();
            const char* key_start = s.pos();
            bool escaped = false;
            if (!s.eat('"') || !s.string_rest(escaped)) reader_error(text);
            const std::string_view raw_key(key_start, static_cast<std::size_t>(s.pos() - key_start));
            std::string decoded;
            std::string_view key = raw_key.substr(1, raw_key.size() - 2);
            if (escaped) {
                decoded = decode_string(raw_key, text);
                key = decoded;
            }
            s.ws();
            if (!s.eat(':')) reader_error(text);
            // Ends as the index of both the key and its entry in `out`, or as keys.size() when the
            // member was not asked for.
            std::size_t match = 0;
            while (match < keys.size() && keys[match] != key) ++match;
            s.ws();
            if (match == keys.size()) {
                if (!s.value(1)) reader_error(text);
            } else {
                const char* value_start = s.pos();
                bool value_escaped = false;
                const bool quoted = s.eat('"');
                // A string is delimited here and not through value(), which would discard the
                // escaped flag that keep_value() needs.
                if (quoted ? !s.string_rest(value_escaped) : !s.value(1)) reader_error(text);
                Entry& k = out[match];
                // When duplicates are allowed the first occurrence wins: later ones are checked as
                // JSON but not stored.
                if (k.seen) {
                    if (reject_duplicates) {
                        throw json::DecodeError(json::ErrorCategory::Data,
                                                "duplicate `" + std::string(keys[match]) + "` discriminator key in stream frame");
                    }
                } else {
                    // Set for values of other types too. Such an entry is seen but gets no value,
                    // which tells a number or null from an absent key.
                    k.seen = true;
                    if (quoted) {
                        keep_value(k, std::string_view(value_start, static_cast<std::size_t>(s.pos() - value_start)),
                                   value_escaped, text);
                    }
                }
            }
            s.ws();
            if (s.eat('}')) break;
            if (!s.eat(',')) reader_error(text);
        }
    }
    s.ws();
    if (!s.at_end()) reader_error(text);
    return true;
}

// Filters the events of a source and hands them on as frames, by awaiting, polling or lending. A
// null source_ marks the end: it is dropped when the source runs out, when the filter gives an
// error and on a transport error, and later reads then report the end. A stashed item came from
// the source earlier, so it goes out before the source is asked again.
class SseFrames final : public FrameSource {
public:
    SseFrames(std::unique_ptr<GenericEventSource> source, SseFrameOptions options, FrameFilter filter)
        : source_(std::move(source)), options_(options), filter_(std::move(filter)) {}

    asio::awaitable<std::optional<Item>> next() override {
        if (stashed_) co_return take_stashed();
        std::optional<Item> out;
        while (source_) {
            // Asks without suspending first and awaits the source when nothing is ready. Items
            // that yield no frame send the loop round again.
            Poll<GenericEventSource::Item> polled = source_->try_next();
            if (polled.pending) polled.value = co_await source_->next();
            if (step(polled.value, out)) co_return out;
        }
        co_return std::nullopt;
    }

    Poll<Item> try_next() override {
        // Every return is of `out`, so it is built in the caller's place.
        Poll<Item> out;
        if (stashed_) {
            out.pending = false;
            out.value = take_stashed();
            return out;
        }
        while (source_) {
            Poll<GenericEventSource::Item> polled = source_->try_next();
            // Items that step() passed over earlier in this loop are already consumed, so a later
            // call simply carries on from here.
            if (polled.pending) return out;
            if (step(polled.value, out.value)) {
                out.pending = false;
                return out;
            }
        }
        out.pending = false;
        return out;
    }

    LentText try_lend_text(std::string_view& data) override {
        // Other sends the caller to try_next(). A stashed item must go out that way before newer
        // data is lent, or the order would change.
        if (!lend_ || stashed_) return LentText::Other;
        while (source_) {
            const GenericEventSource::Lent lent = source_->try_lend_data(data);
            if (lent == GenericEventSource::Lent::Pending) return LentText::Pending;
            if (lent == GenericEventSource::Lent::Event) {
                FrameVerdict verdict = filter_(data);
                if (!verdict) return LentText::Text;
                if (std::holds_alternative<SkipFrame>(*verdict)) continue;
                // Skipped frames have left by now, so this verdict is an error; it closes the
                // source and waits in the stash for try_next().
                stash_other(&*verdict, nullptr);
                return LentText::Other;
            }
            // With no event to lend, the source is polled the usual way for whatever it has. If
            // step() makes nothing of the item, as with an opened connection, the loop tries to
            // lend again.
            Poll<GenericEventSource::Item> polled = source_->try_next();
            if (polled.pending) return LentText::Pending;
            if (stash_other(nullptr, &polled.value)) return LentText::Other;
        }
        return LentText::Other;
    }

private:
    // Anything but a text frame waits for try_next(), built as it would have
    // been: a refused frame, or a source item through step(); false when the
    // item gave nothing to hand on. Kept apart from the text path, which then
    // does not clear the room of an item it never builds.
    bool stash_other(std::variant<SkipFrame, CompletionError>* verdict, std::optional<GenericEventSource::Item>* item) {
        std::optional<Item> out;
        if (verdict) refused(*verdict, out);
        else if (!step(*item, out)) return false;
        // When the source ended `out` is empty and nothing is stashed. That is enough, because
        // source_ is null by then and try_next() reports the end.
        if (out) stashed_ = std::move(out);
        return true;
    }

    std::optional<Item> take_stashed() {
        std::optional<Item> out = std::move(stashed_);
        // Moving from an optional leaves it engaged, so without the reset an emptied item would be
        // handed out again.
        stashed_.reset();
        return out;
    }

    // One item of the source (none: it ended); true when it gives `out`
    // (none: the frames ended).
    bool step(std::optional<GenericEventSource::Item>& item, std::optional<Item>& out) {
        // An empty `out` with a true result means the end of the frames, so a leftover from an
        // earlier round must not remain.
        out.reset();
        if (!item) {
            source_.reset();
            return true;
        }
        if (item->kind == GenericEventSource::Item::Kind::Open) {
            // Level 1 logs the opening as trace and level 2 as debug; other values log nothing.
            if (options_.open_log_level == 1) log::event(log::Level::Trace, kSseTarget, "SSE connection opened");
            if (options_.open_log_level == 2) log::event(log::Level::Debug, kSseTarget, "SSE connection opened");
            return false;
        }
        if (item->kind == GenericEventSource::Item::Kind::Event) {
            const std::string_view data = item->event.data;
            FrameVerdict verdict = filter_(data);
            if (!verdict) {
                // Lent when the reader allows it: the data stays where the source holds it.
                if (lend_) {
                    std::get<WireFrame>(out.emplace(std::in_place_index<0>)).lent = data;
                    return true;
                }
                // Built where it is handed on, in the kept buffer: one copy of the data.
                out.emplace(std::in_place_index<0>);
                std::string& text = std::get<0>(std::get<WireFrame>(*out).data);
                // Takes over the buffer that recycle() gave back, so assign() needs no allocation
                // when the text fits its capacity.
                text = std::move(spare_);
                text.assign(data);
                return true;
            }
            return refused(*verdict, out);
        }
        const http_client::Error& e = *item->error;
        // Unless the options count it as an error, this kind ends the frames as if the source had
        // run out: nothing is logged and no error is handed on.
        if (e.kind() == http_client::Error::Kind::StreamEnded && !options_.stream_ended_is_error) {
            source_.reset();
            return true;
        }
        if (options_.log_transport_errors) log::event(log::Level::Error, kSseTarget, "SSE error", {{"error", e.what()}});
        CompletionError failure = CompletionError::from_stream_transport(e);
        // With the source gone the error is the last item, and the read after it reports the end.
        source_.reset();
        out.emplace(std::move(failure));
        return true;
    }

    // A frame the filter did not pass: skipped (false), or ending the frames with its error.
    bool refused(std::variant<SkipFrame, CompletionError>& verdict, std::optional<Item>& out) {
        // False makes the loops in next() and try_next() go on to the following event.
        if (std::holds_alternative<SkipFrame>(verdict)) return false;
        source_.reset();  // the data is not used past here
        out.emplace(std::move(std::get<CompletionError>(verdict)));
        return true;
    }

    void recycle(std::string&& text) override {
        if (text.capacity() <= kKeptFrame) spare_ = std::move(text);
    }
    void allow_lent_frames() override { lend_ = true; }

    // A larger frame's buffer is not held for the rest of the stream.
    static constexpr std::size_t kKeptFrame = std::size_t(64) << 10;

    std::unique_ptr<GenericEventSource> source_;
    SseFrameOptions options_;
    FrameFilter filter_;
    std::string spare_;  // the text of a frame read in place, for the next one
    std::optional<Item> stashed_;  // met by try_lend_text(), not handed on yet
    bool lend_ = false;
};

}  // namespace

// The result views the lent data, the frame's own data or `scratch`, so whichever it is must
// outlive the result. Bytes that are already valid UTF-8 are returned without a copy; `scratch` is
// written just when they need repair.
std::string_view WireFrame::as_str(std::string& scratch) const {
    if (lent) return *lent;
    if (data.index() == 0) return std::get<0>(data);
    const std::string& b = std::get<1>(data);
    if (utf8_util::is_valid(b)) return b;
    scratch = utf8_util::to_lossy(b);
    return scratch;
}

std::uint64_t unknown_payload_bytes(const UnknownPayload& payload) {
    std::uint64_t n = 0;
    try {
        // Serialises into the counter, so the size is known without building the string. The
        // replace handler substitutes invalid UTF-8 where the default would throw, and the
        // arguments of dump() ask for compact output with characters past ASCII left unescaped.
        nlohmann::detail::serializer<njson> s(std::make_shared<ByteCounter>(n), ' ', njson::error_handler_t::replace);
        s.dump(payload.value.raw(), false, false, 0);
    } catch (...) {
        // The bytes counted so far.
    }
    return n;
}

void warn_unmodeled(const std::string& kind, const UnknownPayload& payload) {
    // Tested first because measuring walks the entire payload. The log line carries the kind and
    // the size, not the content.
    if (!log::enabled(log::Level::Warn, kAdapterTarget)) return;
    log::event(log::Level::Warn, kAdapterTarget, "skipping unmodeled wire payload",
               {{"kind", kind}, {"payload_bytes", std::to_string(unknown_payload_bytes(payload))}});
}

// An empty verdict lets the frame through, while SkipFrame drops it and the stream goes on.
FrameVerdict skip_blank_frames(std::string_view data) {
    if (blank(data)) return SkipFrame{};
    return std::nullopt;
}

FrameVerdict chat_completions_frame_filter(std::string_view data) {
    if (data != "[DONE]" && blank(data)) return SkipFrame{};
    // An error from the provider can arrive as the data of an event. As a CompletionError verdict
    // it makes SseFrames drop its source, so no frame follows it.
    if (auto err = openai::provider_response_from_compatible_sse_data(data)) {
        return CompletionError::provider_response(std::move(*err));
    }
    return std::nullopt;
}

std::unique_ptr<FrameSource> sse_frames(std::unique_ptr<GenericEventSource> source, SseFrameOptions options,
                                        FrameFilter filter) {
    // The frames own the source from here on and may release it before they are destroyed
    // themselves, as soon as the stream is over.
    return std::make_unique<SseFrames>(std::move(source), options, std::move(filter));
}

std::optional<std::vector<KeyScan>> scan_discriminators(std::string_view text, std::span<const std::string_view> keys,
                                                        bool reject_duplicates) {
    // Entry i belongs to keys[i]. An empty result means valid JSON that is not an object; broken
    // JSON throws instead.
    std::vector<KeyScan> out(keys.size());
    if (!scan_members(text, keys, reject_duplicates, out.data())) return std::nullopt;
    return out;
}

bool scan_discriminator_views(std::string_view text, std::span<const std::string_view> keys, bool reject_duplicates,
                              std::span<KeyView> out) {
    // The scan writes to `out` by key index without a bounds test, so a short span has to be
    // stopped here. An entry whose `seen` is still set from an earlier frame would count as a
    // duplicate and keep its old value or throw, so entries must be reset between frames.
    if (out.size() < keys.size()) throw json::DecodeError(json::ErrorCategory::Data, "discriminator index out of range");
    return scan_members(text, keys, reject_duplicates, out.data());
}

// Puts what one chunk carries in order: reasoning, its end, text, then the other items. `open`
// remembers between chunks whether reasoning still awaits its end. A chunk with reasoning, text
// and one call gives a ReasoningDelta, a ReasoningEnd, the text and the call.
void MintedReasoningLifecycle::emit_chunk(ChunkParts parts, Pending& out) {
    if (parts.reasoning && !parts.reasoning->empty()) {
        open = true;
        out.push_back(RawStreamingChoice(raw::ReasoningDelta{std::move(*parts.reasoning), key, std::nullopt}));
    }
    if (parts.signature) {
        // Cleared so that neither the items nor the text below send a second end for the same
        // reasoning.
        open = false;
        out.push_back(RawStreamingChoice(raw::ReasoningEnd{key, std::nullopt, std::move(parts.signature), false}));
    }
    // Calls close the reasoning before the text does.
    if (!parts.items.empty() && open) {
        open = false;
        out.push_back(RawStreamingChoice(raw::ReasoningEnd{key, std::nullopt, std::nullopt, false}));
    }
    if (parts.text) emit_text(std::move(*parts.text), out);
    for (auto& i : parts.items) out.push_back(std::move(i));
}

void MintedReasoningLifecycle::emit_text(std::string&& text, Pending& out) {
    // Empty text must leave before the test of `open`: a chunk may carry an empty content beside
    // its reasoning, and closing on it would cut the reasoning short.
    if (text.empty()) return;
    if (open) {
        open = false;
        out.push_back(RawStreamingChoice(raw::ReasoningEnd{key, std::nullopt, std::nullopt, false}));
    }
    // Builds the choice inside `out` from its alternative indexes, so no temporary is made and
    // moved for a text delta.
    out.emplace_back(std::in_place_index<0>, std::in_place_index<0>, std::move(text));
}

std::string error_message(const Value& document) {
    const njson& j = document.raw();
    if (!j.is_object()) throw json::DecodeError(json::ErrorCategory::Data, "error envelope must be a JSON object");
    // A null error counts as absent, so {"error":null,"message":"x"} gives x. An error that is not
    // a string comes back as its JSON text, which keeps details such as a code.
    if (auto e = j.find("error"); e != j.end() && !e->is_null()) {
        return e->is_string() ? e->get<std::string>() : Value(*e).dump();
    }
    if (auto m = j.find("message"); m != j.end()) return m->is_string() ? m->get<std::string>() : Value(*m).dump();
    // A document with neither member is not a fault; callers must expect an empty message.
    return "";
}

void trace_json(std::string_view label, const std::function<Value()>& record) {
    constexpr std::string_view target = "kiln::completions";
    // The record comes from a callback so that it is not built when tracing is off. The callback
    // runs inside the try, so its own exceptions are swallowed too.
    if (!log::enabled(log::Level::Trace, target)) return;
    try {
        log::event(log::Level::Trace, target, std::string(label) + ": " + record().raw().dump(2));
    } catch (...) {
        // Tracing never fails the call.
    }
}

}  // namespace velmora::kiln_core::providers::internal
