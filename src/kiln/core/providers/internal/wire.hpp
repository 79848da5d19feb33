// The wire layer shared by the streamed providers: frames in, raw stream
// items out. A vendor adapter classifies and interprets frames; the driver
// feeds it frames and hands its items on in order.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kiln/core/sse.hpp"
#include "kiln/core/streaming/streaming.hpp"
#include "kiln/core/telemetry/span.hpp"

namespace velmora::kiln_core::providers::internal {

// One frame: the data of one server-sent event, or one line of bytes.
struct WireFrame {
    std::variant<std::string, std::string> data;  // text, bytes
    // A text frame its source lends (`data` then stays empty): valid only
    // until the source's next call.
    std::optional<std::string_view> lent;

    static WireFrame text(std::string t) { return WireFrame{std::variant<std::string, std::string>(std::in_place_index<0>, std::move(t)), {}}; }
    static WireFrame bytes(std::string b) { return WireFrame{std::variant<std::string, std::string>(std::in_place_index<1>, std::move(b)), {}}; }
    static WireFrame lent_text(std::string_view t) { return WireFrame{{}, t}; }
    // The text of a text frame, lent or owned; none for bytes.
    std::optional<std::string_view> text_view() const {
        if (lent) return lent;
        if (data.index() == 0) return std::string_view(std::get<0>(data));
        return std::nullopt;
    }
    // A lent frame's text copied into the frame, which then owns it.
    void own() {
        if (!lent) return;
        data.emplace<0>(*lent);
        lent.reset();
    }
    // A text frame as it is; bytes as UTF-8 with ill-formed sequences as U+FFFD
    // (copied into `scratch` only when a replacement was needed).
    std::string_view as_str(std::string& scratch) const;
};

struct Unmodeled {
    std::string kind;  // the frame's discriminator text, empty without one
    UnknownPayload payload;
};

// What an adapter makes of one frame.
template <class P>
using WireEvent = std::variant<P, Unmodeled, json::DecodeError>;

using WireResult = RawStream::Result;
using Pending = std::vector<WireResult>;

template <class P>
class WireAdapter {
public:
    using Payload = P;
    virtual ~WireAdapter() = default;
    virtual WireEvent<P> classify(WireFrame frame) = 0;
    virtual void interpret(P payload, Pending& out) = 0;
    // The common frames (text deltas) handled whole without building a
    // payload, with the items classify and interpret would give; false
    // leaves the frame to them.
    virtual bool interpret_frame(const WireFrame&, Pending&) { return false; }
    // A text frame that gives one text delta and nothing else, its text as
    // it lies in the frame (plain, no escape): true with that text, a view
    // of `data`, and the adapter's state as interpreting it would leave it.
    // False leaves the frame to interpret_frame and classify.
    virtual bool text_frame(std::string_view /*data*/, std::string_view& /*text*/) { return false; }
    // Whether text_frame() can take a frame at all (else frames are not lent as text).
    virtual bool reads_text_frames() const { return false; }
    virtual void flush_before_terminal_error(Pending&) {}
    virtual void finish(Pending&) {}
    // True once the answer is over: the driver reads no further frame.
    virtual bool done() const { return false; }
};

// A stream of frames; none at the end.
class FrameSource {
public:
    using Item = std::variant<WireFrame, CompletionError>;
    virtual ~FrameSource() = default;
    virtual asio::awaitable<std::optional<Item>> next() = 0;
    // The next frame when it is there without waiting (see RawStream).
    virtual Poll<Item> try_next() { return Poll<Item>::wait(); }
    // A frame's text the reader is done with, to carry a later frame.
    virtual void recycle(std::string&&) {}
    // Asked by a reader that is done with each frame before its next call:
    // text frames may then be lent rather than copied.
    virtual void allow_lent_frames() {}
    // Once lent frames are allowed: the next text frame's data as a view
    // (valid until the next call), without building the item. Other: the
    // next item is not a text frame and is handed on by try_next().
    enum class LentText : std::uint8_t { Pending, Text, Other };
    virtual LentText try_lend_text(std::string_view& /*data*/) { return LentText::Other; }
};

// Unmodeled: warned about, then forwarded as an Unknown item.
struct Passthrough {
    UnknownPayload payload;
};
template <class P>
using Triage = std::variant<P, Passthrough, CompletionError>;

void warn_unmodeled(const std::string& kind, const UnknownPayload& payload);
// Bytes of the payload's compact JSON text, counted without building it.
std::uint64_t unknown_payload_bytes(const UnknownPayload& payload);

template <class P>
Triage<P> triage_frame(WireEvent<P> event) {
    if (auto* p = std::get_if<0>(&event)) return Triage<P>(std::in_place_index<0>, std::move(*p));
    if (auto* u = std::get_if<1>(&event)) {
        warn_unmodeled(u->kind, u->payload);
        return Triage<P>(std::in_place_index<1>, Passthrough{std::move(u->payload)});
    }
    return Triage<P>(std::in_place_index<2>, CompletionError::json_error(std::get<2>(event).what()));
}

inline bool is_final_response(const WireResult& r) {
    const auto* c = std::get_if<RawStreamingChoice>(&r);
    return c && std::holds_alternative<StreamFinal>(*c);
}

// The driver: frames through the adapter, items out in order. Nothing runs
// before the first call of next(); the stream ends once, after which it
// yields nothing and holds no frame source.
template <class P>
class WireStream final : public RawStream {
public:
    WireStream(std::unique_ptr<WireAdapter<P>> adapter, std::unique_ptr<FrameSource> frames,
               telemetry::Span span = {})
        : adapter_(std::move(adapter)), frames_(std::move(frames)), span_(std::move(span)) {
        // Each frame is done with in step(), before the frames are asked again.
        if (frames_) frames_->allow_lent_frames();
        text_frames_ = adapter_ && adapter_->reads_text_frames();
    }

    asio::awaitable<std::optional<Result>> next() override {
        for (;;) {
            Poll<Result> polled = try_next();
            if (!polled.pending) co_return std::move(polled.value);
            std::optional<FrameSource::Item> item = co_await frames_->next();
            step(item);
        }
    }

    Poll<Result> try_next() override {
        for (;;) {
            if (ready_at_ < ready_.size()) {
                Poll<Result> out;
                out.pending = false;
                out.value.emplace(std::move(ready_[ready_at_++]));
                return out;
            }
            if (!frames_) return Poll<Result>::ready(std::nullopt);
            Poll<FrameSource::Item> polled = frames_->try_next();
            if (polled.pending) return Poll<Result>::wait();
            step(polled.value);
        }
    }

    // Items stay in ready_ until the next call, which is when it is cleared.
    // A text frame the adapter reads as one plain text delta is lent as its
    // text, with no item built.
    Lent try_lend() override {
        for (;;) {
            if (ready_at_ < ready_.size()) return Lent{true, false, &ready_[ready_at_++]};
            if (!frames_) return Lent{true, false, nullptr};
            std::string_view data;
            switch (text_frames_ ? frames_->try_lend_text(data) : FrameSource::LentText::Other) {
                case FrameSource::LentText::Pending: return Lent{true, true, nullptr};
                case FrameSource::LentText::Text: {
                    Lent lent{true, false, nullptr};
                    if (adapter_->text_frame(data, lent.text.emplace())) {
                        ready_.clear();
                        ready_at_ = 0;
                        return lent;
                    }
                    std::optional<FrameSource::Item> item(std::in_place, WireFrame::lent_text(data));
                    step(item);
                    continue;
                }
                case FrameSource::LentText::Other: break;
            }
            Poll<FrameSource::Item> polled = frames_->try_next();
            if (polled.pending) return Lent{true, true, nullptr};
            step(polled.value);
        }
    }

private:
    void end() { frames_.reset(); }

    // One frame (none: the frames ended) through the adapter; called only
    // once the ready items are all handed on, so they are this frame's.
    void step(std::optional<FrameSource::Item>& item) {
        ready_.clear();
        ready_at_ = 0;
        auto entered = span_.enter();
        Pending& out = ready_;
        if (!item) {
            adapter_->finish(out);
            end();
            return;
        }
        if (auto* err = std::get_if<CompletionError>(&*item)) {
            adapter_->flush_before_terminal_error(out);
            out.push_back(std::move(*err));
            end();
            return;
        }
        WireFrame& frame = std::get<WireFrame>(*item);
        if (adapter_->interpret_frame(frame, out)) {
            // Read in place: an owned text can carry the next frame.
            if (!frame.lent) std::visit([&](std::string& text) { frames_->recycle(std::move(text)); }, frame.data);
        } else {
            // The adapter keeps what it classifies: a lent frame is copied only now.
            frame.own();
            WireEvent<P> event = adapter_->classify(std::move(frame));
            if (auto* p = std::get_if<0>(&event)) {
                // The payload goes straight on: one move fewer on every frame.
                adapter_->interpret(std::move(*p), out);
            } else {
                Triage<P> t = triage_frame<P>(std::move(event));
                if (auto* u = std::get_if<1>(&t)) out.push_back(RawStreamingChoice(std::move(u->payload)));
                else out.push_back(std::move(std::get<2>(t)));
            }
        }
        bool final_seen = false;
        for (const auto& r : out) final_seen = final_seen || is_final_response(r);
        if (final_seen || adapter_->done()) end();
    }

    std::unique_ptr<WireAdapter<P>> adapter_;
    std::unique_ptr<FrameSource> frames_;
    telemetry::Span span_;
    Pending ready_;  // items not handed on yet, from ready_at_
    std::size_t ready_at_ = 0;
    bool text_frames_ = false;
};

template <class P>
std::unique_ptr<RawStream> run_wire_stream(std::unique_ptr<WireAdapter<P>> adapter, std::unique_ptr<FrameSource> frames,
                                           telemetry::Span span = {}) {
    return std::make_unique<WireStream<P>>(std::move(adapter), std::move(frames), std::move(span));
}

// ---- frames from server-sent events

struct SseFrameOptions {
    bool stream_ended_is_error = false;
    bool log_transport_errors = true;
    std::uint8_t open_log_level = 1;  // 0 none, 1 trace, 2 debug
};
inline constexpr SseFrameOptions kChatCompletionsSse{false, true, 1};
inline constexpr SseFrameOptions kAnthropicSse{true, false, 0};

struct SkipFrame {};
// What a filter makes of an event's data, read in place: none when the data
// goes on as a text frame (copied only then), else skipped or ending the stream.
using FrameVerdict = std::optional<std::variant<SkipFrame, CompletionError>>;
using FrameFilter = FrameVerdict (*)(std::string_view data);

FrameVerdict skip_blank_frames(std::string_view data);
FrameVerdict chat_completions_frame_filter(std::string_view data);

std::unique_ptr<FrameSource> sse_frames(std::unique_ptr<GenericEventSource> source, SseFrameOptions options,
                                        FrameFilter filter);

// ---- classification

struct KeyScan {
    std::optional<std::string> value;  // the key's value when it is a JSON string
    bool seen = false;
};
// None when the text is not an object; throws json::DecodeError for bad JSON,
// text after the value, or (when rejected) a repeated key.
std::optional<std::vector<KeyScan>> scan_discriminators(std::string_view text, std::span<const std::string_view> keys,
                                                        bool reject_duplicates);

// A key of the same scan without copies: the value views the text, or
// `decoded` when the text escapes it.
struct KeyView {
    std::optional<std::string_view> value;
    bool seen = false;
    std::string decoded;
};
// The scan into `out` (fresh entries, one per key); false when the text is
// not an object. The classifiers scan this way, allocating nothing.
bool scan_discriminator_views(std::string_view text, std::span<const std::string_view> keys, bool reject_duplicates,
                              std::span<KeyView> out);

template <class T>
WireEvent<T> unknown_with_value(std::string_view text, std::string kind) {
    try {
        return WireEvent<T>(std::in_place_index<1>, Unmodeled{std::move(kind), UnknownPayload{Value::parse(text)}});
    } catch (const json::DecodeError& e) {
        return WireEvent<T>(std::in_place_index<2>, e);
    }
}

// `read` turns the text into T (throwing json::DecodeError).
template <class T, class Read>
WireEvent<T> classify_chat_completions_frame(std::string_view text, Read&& read) {
    static constexpr std::string_view keys[] = {"object", "choices"};
    KeyView scan[2];
    bool object = false;
    try {
        object = scan_discriminator_views(text, keys, true, scan);
    } catch (const json::DecodeError& e) {
        return WireEvent<T>(std::in_place_index<2>, e);
    }
    if (!object) return unknown_with_value<T>(text, {});
    const KeyView& kind = scan[0];
    if (kind.value == "chat.completion.chunk" || scan[1].seen) {
        try {
            return WireEvent<T>(std::in_place_index<0>, read(text));
        } catch (const json::DecodeError& e) {
            return WireEvent<T>(std::in_place_index<2>, e);
        }
    }
    return unknown_with_value<T>(text, std::string(kind.value.value_or("")));
}

// What a tagged frame without its tag key is: read as T (which names the
// fault), or an unmodelled payload.
enum class Untagged : std::uint8_t { Read, Unmodeled };

// For vendors whose events carry their kind in one tag key.
template <class T, class Read>
WireEvent<T> classify_tagged_frame(std::string_view text, std::string_view tag, std::span<const std::string_view> kinds,
                                   Read&& read, Untagged untagged = Untagged::Read) {
    const std::string_view keys[] = {tag};
    KeyView scan[1];
    bool object = false;
    try {
        object = scan_discriminator_views(text, keys, true, scan);
    } catch (const json::DecodeError& e) {
        return WireEvent<T>(std::in_place_index<2>, e);
    }
    if (!object || (!scan[0].seen && untagged == Untagged::Unmodeled)) return unknown_with_value<T>(text, {});
    const auto& v = scan[0].value;
    bool known = !v;
    for (auto k : kinds) known = known || *v == k;
    if (!known) return unknown_with_value<T>(text, std::string(*v));
    try {
        return WireEvent<T>(std::in_place_index<0>, read(text));
    } catch (const json::DecodeError& e) {
        return WireEvent<T>(std::in_place_index<2>, e);
    }
}

// ---- reasoning around text and tool calls

struct ChunkParts {
    std::vector<WireResult> items;  // the chunk's tool-call items
    std::optional<std::string> reasoning;
    std::optional<std::string> signature;
    std::optional<std::string> text;
};

struct MintedReasoningLifecycle {
    PartKey key = PartKey::Indexed(0, 0);
    bool open = false;
    // Reasoning first, its end when text or calls follow, then text, then calls.
    void emit_chunk(ChunkParts parts, Pending& out);
    // The same for a chunk of text alone (none when empty).
    void emit_text(std::string&& text, Pending& out);
};

// ---- error bodies

// The error text of a vendor's error body; throws json::DecodeError
// ("error envelope must be a JSON object") for anything but an object.
std::string error_message(const Value& document);

// Pretty JSON of `record` at trace level under "kiln::completions", built
// only when that level is on.
void trace_json(std::string_view label, const std::function<Value()>& record);

}  // namespace velmora::kiln_core::providers::internal
