/*
 * Turns a provider's raw stream into the items a consumer reads, while assembling the whole
 * message in parts_. Each next() call checks the abort flag, takes what the source has ready, and
 * waits only when nothing is there, racing that wait against the abort signal. A raw item is first
 * applied to parts_ and then yielded through out_, or handed over as lent text; some items only
 * change state, and the loop reads on. At the end of the source, on abort or when the text bound
 * is passed, end() moves the assembled blocks into choice and releases the source.
 */
#include "kiln/core/streaming/streaming.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/channel_put.hpp"
#include "core/race.hpp"
#include "kiln/core/http_client.hpp"
#include "kiln/core/id.hpp"

namespace velmora::kiln_core {

using namespace velmora::race_ops;
using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// ---- records

RawStreamingToolCall RawStreamingToolCall::make(PartKey key, std::string name, Value arguments) {
    RawStreamingToolCall c;
    c.internal_call_id = id::generate();
    c.name = std::move(name);
    // The id is copied out of the key before the key is moved on the next line. An indexed or
    // empty key leaves the id unset.
    if (key.named && !key.name.empty()) c.id = key.name;
    c.key = std::move(key);
    c.arguments = std::move(arguments);
    return c;
}

ToolCall RawStreamingToolCall::to_tool_call() const {
    std::optional<std::string_view> cid, wid;
    if (call_id) cid = *call_id;
    if (id) wid = *id;
    // The call takes the provider's call id when the wire gave one, and a minted id otherwise.
    auto provider = ProviderCallId::from_optional_wire(cid, wid);
    return ToolCall{provider ? ToolCallId::from(provider->call_id) : ToolCallId::mint(), provider,
                    ToolFunction{name, arguments}, signature, additional_params};
}

namespace {
// Turns an empty string into an absent value, so readers of StreamFinal need to test only for
// presence.
std::optional<std::string> non_empty(std::optional<std::string> s) {
    if (s && s->empty()) s.reset();
    return s;
}
}  // namespace

StreamFinal StreamFinal::make(std::string provider, Usage usage) {
    StreamFinal f;
    f.provider = std::move(provider);
    f.usage = usage;
    return f;
}
// The setters work on an expiring object and move it out again, so they can be chained on the
// result of make().
StreamFinal StreamFinal::with_optional_model(std::optional<std::string> v) && {
    model = non_empty(std::move(v));
    return std::move(*this);
}
StreamFinal StreamFinal::with_optional_response_id(std::optional<std::string> v) && {
    response_id = non_empty(std::move(v));
    return std::move(*this);
}
StreamFinal StreamFinal::with_optional_provider_request_id(std::optional<std::string> v) && {
    provider_request_id = non_empty(std::move(v));
    return std::move(*this);
}
StreamFinal StreamFinal::with_optional_finish_reason(std::optional<FinishReason> v) && {
    finish_reason = std::move(v);
    return std::move(*this);
}

// ---- pause and abort

struct PauseControl::Signal {
    // Room for one message lets the channel hold a wake sent while nobody is receiving, so the
    // next wait finds it.
    explicit Signal(const asio::any_io_executor& ex) : channel(ex, 1) {}
    kiln_core::Signal channel;
};

PauseControl::PauseControl(const asio::any_io_executor& ex) : changed_(std::make_unique<Signal>(ex)) {}
// Defaulted here, where Signal is a complete type, as destroying it needs its definition.
PauseControl::~PauseControl() = default;

// The flag is stored before the wake, because the waiter reads it again after each wake. A
// leftover wake from an earlier resume therefore costs one more turn of the loop and does not end
// a pause.
void PauseControl::set(bool paused) {
    paused_ = paused;
    if (!paused) channel_wake(changed_->channel);
}

asio::awaitable<void> PauseControl::wait_until_resumed() {
    while (paused_.load()) co_await changed_->channel.async_receive(asio::use_awaitable);
}

// Shared by the stream and its abort handle. The flag is the lasting fact and the signal only
// interrupts a wait, so a consumed signal does not lose the abort.
struct AbortHandle::State {
    explicit State(const asio::any_io_executor& ex) : signal(ex, 1) {}
    std::atomic<bool> flag{false};
    kiln_core::Signal signal;
};

// Sets the flag before waking, so a reader that wakes finds it set. A handle without a state does
// nothing.
void AbortHandle::abort() const {
    if (!state_) return;
    state_->flag = true;
    channel_wake(state_->signal);
}

bool AbortHandle::aborted() const noexcept { return state_ && state_->flag.load(); }

// ---- the stream

std::unique_ptr<StreamingCompletionResponse> StreamingCompletionResponse::stream(const asio::any_io_executor& ex,
                                                                                 std::string provider,
                                                                                 std::unique_ptr<RawStream> source) {
    return std::make_unique<StreamingCompletionResponse>(ex, std::move(provider), std::move(source));
}

StreamingCompletionResponse::StreamingCompletionResponse(const asio::any_io_executor& ex, std::string provider_name,
                                                         std::unique_ptr<RawStream> source)
    : provider(std::move(provider_name)), source_(std::move(source)), pause_(std::make_unique<PauseControl>(ex)) {
    abort_.state_ = std::make_shared<AbortHandle::State>(ex);
}

StreamingCompletionResponse::~StreamingCompletionResponse() = default;

// The response and request ids come from the final record, so before it has arrived only the
// message id can be present.
ResponseIdentity StreamingCompletionResponse::identity() const {
    ResponseIdentity id{message_id, std::nullopt, std::nullopt};
    if (response) {
        id.response_id = response->response_id;
        id.provider_request_id = response->provider_request_id;
    }
    return id;
}

// After this, next() returns none on every call. The choice is left as it was when no block was
// assembled. Source memory must not be read afterwards, including text the source had lent.
void StreamingCompletionResponse::end() {
    auto blocks = parts_.finish();
    if (!blocks.empty()) choice = std::move(blocks);
    done_ = true;
    source_.reset();  // ends the transfer behind it
}

namespace {

// A text item built where the coroutine keeps its result: GCC constructs the
// result of a conversion function in place, so the item is neither built
// aside nor moved, and its text is copied once from the lent view.
struct TextOf {
    std::string_view text;
    std::string* owned;
    // With an owned string the text is moved out, which empties the source's string, so the
    // conversion is meant to run once per item. With only a view, the text is copied.
    operator Text() const {
        if (owned) return Text{std::move(*owned), std::nullopt};
        return Text{std::string(text), std::nullopt};
    }
};
struct LentTextItem {
    TextOf text;
    operator std::optional<StreamingCompletionResponse::Item>() const {
        // The first index picks content rather than an error, the second picks text among the
        // kinds of content.
        return std::optional<StreamingCompletionResponse::Item>(std::in_place, std::in_place_index<0>, std::in_place_index<0>, text);
    }
};

}  // namespace

// The coroutine keeps to the loop: everything else happens in plain calls,
// with the item built in place, so its frame stays small and recycled.
asio::awaitable<std::optional<StreamingCompletionResponse::Item>> StreamingCompletionResponse::next() {
    if (done_) co_return std::nullopt;
    if (pause_->is_paused()) co_await wait_resumed();
    for (;;) {
        const Step step = poll_once();
        // The item is built before the source is called again, while the lent view is still valid.
        // The exchange clears the owner pointer, so it cannot outlive this item.
        if (step == Step::Text) co_return LentTextItem{{lent_text_, std::exchange(owned_text_, nullptr)}};
        if (step == Step::Again) continue;
        if (step == Step::Wait) {
            const Waited waited = co_await wait_next();
            if (waited == Waited::Aborted) continue;  // the abort flag is checked next
            // A false result from take() means the item changed state but gave nothing to yield,
            // so the loop reads on. After a failed wait, out_ already holds the error and is
            // returned below.
            if (waited == Waited::Got && !take(waited_ ? &*waited_ : nullptr)) continue;
        }
        // Moved from, not reset: every step sets out_ afresh before it is returned.
        co_return std::move(out_);
    }
}

asio::awaitable<void> StreamingCompletionResponse::wait_resumed() {
    // An abort while paused ends the stream too, rather than waiting for a resume.
    auto& abort = *abort_.state_;
    // Whichever wait finishes first ends the pause. If it was the abort, its signal is used up
    // here, but poll_once() still sees the flag.
    co_await (pause_->wait_until_resumed() || abort.signal.async_receive(asio::use_awaitable));
}

// Items already there are taken without waiting; only a read that would
// wait races the abort signal, so a silent peer still ends at once on abort
// while a busy stream pays nothing per item.
StreamingCompletionResponse::Step StreamingCompletionResponse::poll_once() {
    // Checked before the source is read, so items already waiting there are not delivered after an
    // abort. What was assembled so far still reaches choice, and the empty out_ tells the consumer
    // that the stream is over.
    if (abort_.state_->flag.load()) {
        end();
        out_.reset();
        return Step::Ready;
    }
    try {
        // Read where the source holds it when it lends; else built in place.
        if (const RawStream::Lent lent = source_->try_lend(); lent.lends) {
            if (lent.pending) return Step::Wait;
            if (lent.text) return take_text(*lent.text);
            // A lent text item: its text moves straight into the item returned.
            if (auto* c = lent.item ? std::get_if<RawStreamingChoice>(lent.item) : nullptr) {
                if (auto* t = std::get_if<raw::TextDelta>(c)) return take_text(t->text, &t->text);
            }
            // A null item from a lending source means its end, and take() closes the stream for
            // it.
            return take(lent.item) ? Step::Ready : Step::Again;
        }
        Poll<RawStream::Result> polled = source_->try_next();
        if (polled.pending) return Step::Wait;
        return take(polled.value ? &*polled.value : nullptr) ? Step::Ready : Step::Again;
    } catch (const CompletionError& e) {
        // A source error becomes an item and done_ stays unset, so the following next() asks the
        // source again.
        out_.emplace(e);
        return Step::Ready;
    }
}

asio::awaitable<StreamingCompletionResponse::Waited> StreamingCompletionResponse::wait_next() {
    auto& abort = *abort_.state_;
    try {
        // The losing wait ends without an exception.
        auto won = co_await (source_->next() || abort.signal.async_receive(asio::as_tuple(asio::use_awaitable)));
        if (won.index() == 1) co_return Waited::Aborted;
        // The result is kept in a member, so next() can pass take() a pointer to it. An empty one
        // stands for the end of the source.
        waited_ = std::move(std::get<0>(won));
    } catch (const CompletionError& e) {
        out_.emplace(e);
        co_return Waited::Failed;
    }
    co_return Waited::Got;
}

// Applies one raw result and returns true when next() should return out_, false when it should
// read on. Clearing out_ first makes the end of the source come out as none.
bool StreamingCompletionResponse::take(RawStream::Result* raw) {
    out_.reset();
    if (!raw) {
        end();
        return true;
    }
    if (auto* err = std::get_if<CompletionError>(&*raw)) {
        out_.emplace(std::move(*err));
        return true;
    }
    auto& item = std::get<RawStreamingChoice>(*raw);
    std::size_t grows = 0;
    auto* text = std::get_if<raw::TextDelta>(&item);
    if (text) grows = text->text.size();
    else if (const auto* r = std::get_if<raw::ReasoningDelta>(&item)) grows = r->text.size();
    // Only text and reasoning deltas count towards the bound; other items add 0. A true result
    // means the stream has ended and the source is gone, so the raw item, which may live inside
    // it, is not touched again.
    if (over_text_bound(grows)) return true;
    // Text, nearly every item, without the visit.
    if (text) return text_item(std::move(text->text));
    try {
        return handle(item);
    } catch (const CompletionError& e) {
        out_.emplace(e);  // a tool call refused under the Fail policy; the stream goes on
        return true;
    }
}

// Chooses the id that ties a finished reasoning block to its deltas. If deltas ran under id A,
// their end returns A, and a later signature for the same key returns A again. With mint set and
// nothing open, the content is a new block and gets a new id B, which later signatures for the key
// then follow.
std::string StreamingCompletionResponse::reasoning_end_correlator(const PartKey& key, bool mint) {
    if (auto it = open_reasoning_ids_.find(key); it != open_reasoning_ids_.end()) {
        std::string id = std::move(it->second);
        open_reasoning_ids_.erase(it);
        ended_reasoning_ids_[key] = id;
        return id;
    }
    if (mint) {
        std::string id = id::generate();
        ended_reasoning_ids_[key] = id;
        return id;
    }
    // The lookup creates an empty entry for a key not seen before, and the next line gives it an
    // id.
    auto& slot = ended_reasoning_ids_[key];
    if (slot.empty()) slot = id::generate();
    return slot;
}

namespace {

void attach_text_params(PartsAccumulator& parts, Value params) {
    // Opens a block if none is open, so parameters that come ahead of the text have a place to go.
    // Later parameters are merged into those already there.
    const std::size_t i = parts.ensure_text_block();
    auto* t = std::get_if<Text>(&parts.blocks()[i]);
    if (!t) return;
    auto p = AdditionalParams::make(std::move(params));
    if (!p) return;
    if (t->additional_params) t->additional_params->merge(std::move(*p));
    else t->additional_params = std::move(p);
}

}  // namespace

bool StreamingCompletionResponse::end_over_text_bound() {
    // Kept in the header for the inline check; it is the body bound.
    static_assert(kMaxTextBytes == kMaxBodyBytes);
    // end() runs first, so the blocks gathered before the bound was reached are kept in choice and
    // the error is the last item. The delta that crossed the bound is not part of them.
    end();
    out_.emplace(CompletionError::response("streamed text and reasoning exceed 64 MiB"));
    return true;
}

bool StreamingCompletionResponse::text_item(std::string&& text) {
    // The message takes its copy before the string is moved into the item; the other order would
    // append an empty text.
    parts_.text_delta(text);
    out_.emplace(std::in_place_index<0>, std::in_place_index<0>, std::move(text), std::nullopt);
    return true;
}

// The quick path for text the source lends: it is appended to the message now, and next() builds
// the item from the view. A non-null owner lets next() move the string instead of copying it.
StreamingCompletionResponse::Step StreamingCompletionResponse::take_text(std::string_view text, std::string* owned) {
    if (over_text_bound(text.size())) return Step::Ready;
    parts_.text_delta(text);
    lent_text_ = text;
    owned_text_ = owned;
    return Step::Text;
}

// Applies one item to the assembled message and returns whether out_ now holds something to yield.
// Each branch updates parts_ before it moves from the item, as both need the same data.
bool StreamingCompletionResponse::handle(RawStreamingChoice& item) {
    // What the item yields is built straight into out_.
    const auto yield = [this](auto&& content) {
        out_.emplace(std::in_place_index<0>, std::forward<decltype(content)>(content));
        return true;
    };
    return std::visit(
        [&](auto&& x) -> bool {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, raw::TextDelta>) {
                return text_item(std::move(x.text));
            } else if constexpr (std::is_same_v<T, raw::TextStart>) {
                // A known key reopens its block, while a new one waits as pending until text or
                // parameters need it. Start a, "x", start b, "y", start a, "z" gives the blocks
                // "xz" and "y".
                if (parts_.has_text_block(x.key)) {
                    parts_.open_text_key() = x.key;
                    parts_.pending_text_key().reset();
                } else {
                    parts_.open_text_key().reset();
                    parts_.pending_text_key() = x.key;
                }
                if (x.additional_params) attach_text_params(parts_, std::move(*x.additional_params));
                return false;
            } else if constexpr (std::is_same_v<T, raw::TextParams>) {
                attach_text_params(parts_, std::move(x.params));
                return false;
            } else if constexpr (std::is_same_v<T, RawStreamingToolCall>) {
                // Converted once and then copied, because a second conversion could mint a
                // different id and the stored call would not match the yielded one.
                ToolCall call = x.to_tool_call();
                std::string id = parts_.tool_call(x.key, call, x.internal_call_id);
                return yield(streamed::ToolCall{std::move(call), std::move(id)});
            } else if constexpr (std::is_same_v<T, raw::ToolCallDelta>) {
                std::string id = x.content.kind == ToolCallDeltaContent::Kind::Name
                                     ? parts_.tool_name_delta(x.key, x.content.text)
                                     : parts_.tool_args_delta(x.key, x.content.text);
                return yield(streamed::ToolCallDelta{std::move(x.content), std::move(id)});
            } else if constexpr (std::is_same_v<T, ToolInputEnd>) {
                ToolInputOutcome o = parts_.tool_input_end(x);
                // Caught in take(), which hands the error on as an item.
                if (o.error) throw std::move(*o.error);
                if (o.call) return yield(streamed::ToolCall{std::move(o.call->first), std::move(o.call->second)});
                return false;
            } else if constexpr (std::is_same_v<T, raw::Reasoning>) {
                // A complete reasoning item is handled as an end that restates its content, so it
                // replaces deltas streamed under the same key instead of repeating them.
                auto r = parts_.reasoning_end(x.key, Reasoning{x.id, {std::move(x.content)}}, std::nullopt);
                std::string cid = reasoning_end_correlator(x.key, true);
                if (r) return yield(streamed::Reasoning{std::move(*r), std::move(cid)});
                return false;
            } else if constexpr (std::is_same_v<T, raw::ReasoningStart>) {
                // A block already open under the key stays as it is.
                if (!parts_.reasoning_open(x.key)) {
                    parts_.open_fresh_reasoning(x.key, x.id, {});
                    open_reasoning_ids_[x.key] = id::generate();
                }
                return false;
            } else if constexpr (std::is_same_v<T, raw::ReasoningEnd>) {
                const bool restated = x.restated.has_value();
                const bool signature = x.signature.has_value();
                auto r = parts_.reasoning_end(x.key, std::move(x.restated), std::move(x.signature));
                // Runs even when nothing is yielded, so the open id is retired and the next block
                // under this key does not inherit it.
                std::string cid = reasoning_end_correlator(x.key, restated);
                // A plain end is yielded only on request, since the consumer already has the
                // deltas. A restatement or a signature is new to it and is passed on.
                if (r && (x.emit || restated || signature)) return yield(streamed::Reasoning{std::move(*r), std::move(cid)});
                return false;
            } else if constexpr (std::is_same_v<T, raw::TextEnd>) {
                // Clearing both keys makes later text open a new block, even if this one never
                // received any.
                if (parts_.open_text_key() == x.key) parts_.open_text_key().reset();
                if (parts_.pending_text_key() == x.key) parts_.pending_text_key().reset();
                return false;
            } else if constexpr (std::is_same_v<T, raw::ReasoningDelta>) {
                parts_.reasoning_delta(x.key, x.id, x.text);
                auto& cid = open_reasoning_ids_[x.key];
                // Reasoning may begin with a delta and no start, so the id is made on first use
                // and shared by the deltas that follow.
                if (cid.empty()) cid = id::generate();
                return yield(streamed::ReasoningDelta{cid, std::move(x.text), std::move(x.id)});
            } else if constexpr (std::is_same_v<T, StreamFinal>) {
                // Must happen while parts_ still knows whether a tool call was seen, as end()
                // resets that.
                if (x.finish_reason) x.finish_reason = x.finish_reason->reconcile_with_output(parts_.saw_tool_call());
                // Only the first final record is stored and yielded; a repeated one is dropped. A
                // message id announced earlier takes precedence over the one in the record.
                if (final_response_yielded_.exchange(true)) return false;
                if (!message_id) message_id = x.message_id;
                response = x;
                return yield(std::move(x));
            } else if constexpr (std::is_same_v<T, raw::MessageId>) {
                message_id = std::move(x.id);
                return false;
            } else {
                // The remaining kinds go to the consumer unchanged and leave the assembled message
                // alone.
                return yield(std::move(x));
            }
        },
        item);
}

}  // namespace velmora::kiln_core
