// A streamed answer: raw items from a provider adapter become the caller's
// items while the parts accumulator builds the assistant message. The stream
// can be paused (nothing is read from the source meanwhile, nothing is lost)
// and aborted from any thread. More than 64 MiB of text and reasoning in one
// answer ends the stream with one error item.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "kiln/core/poll.hpp"
#include "kiln/core/streaming/parts.hpp"

namespace velmora::kiln_core {

namespace asio = boost::asio;

struct ToolCallDeltaContent {
    enum class Kind : std::uint8_t { Name, Arguments } kind = Kind::Name;
    std::string text;
    friend bool operator==(const ToolCallDeltaContent&, const ToolCallDeltaContent&) = default;
};

struct RawStreamingToolCall {
    std::string internal_call_id;
    std::string name;
    PartKey key;
    std::optional<std::string> id;
    std::optional<std::string> call_id;
    std::optional<std::string> signature;
    Value arguments;
    std::optional<Value> additional_params;

    static RawStreamingToolCall make(PartKey key, std::string name, Value arguments);
    ToolCall to_tool_call() const;
};

struct StreamFinal {
    std::string provider;
    std::optional<std::string> message_id;
    std::optional<std::string> response_id;
    std::optional<std::string> provider_request_id;
    std::optional<std::string> model;
    std::optional<FinishReason> finish_reason;
    Value raw;
    Usage usage;

    static StreamFinal make(std::string provider, Usage usage);
    StreamFinal with_optional_model(std::optional<std::string> v) &&;
    StreamFinal with_optional_response_id(std::optional<std::string> v) &&;
    StreamFinal with_optional_provider_request_id(std::optional<std::string> v) &&;
    StreamFinal with_optional_finish_reason(std::optional<FinishReason> v) &&;
    ResponseIdentity identity() const { return {message_id, response_id, provider_request_id}; }
};

// A JSON value the wire carried that no raw item models.
struct UnknownPayload {
    Value value;
    friend bool operator==(const UnknownPayload&, const UnknownPayload&) = default;
};

namespace raw {
struct TextDelta { std::string text; };
struct TextStart { PartKey key; std::optional<Value> additional_params; };
struct TextParams { Value params; };
struct ToolCallDelta { PartKey key; ToolCallDeltaContent content; };
struct Reasoning { PartKey key; std::optional<std::string> id; ReasoningContent content; };
struct ReasoningStart { PartKey key; std::optional<std::string> id; };
struct ReasoningEnd {
    PartKey key;
    std::optional<kiln_core::Reasoning> restated;
    std::optional<std::string> signature;
    bool emit = false;
};
struct TextEnd { PartKey key; };
struct ReasoningDelta { std::string text; PartKey key; std::optional<std::string> id; };
struct MessageId { std::string id; };
}  // namespace raw

using RawStreamingChoice =
    std::variant<raw::TextDelta, raw::TextStart, raw::TextParams, RawStreamingToolCall, raw::ToolCallDelta,
                 ToolInputEnd, raw::Reasoning, raw::ReasoningStart, raw::ReasoningEnd, raw::TextEnd,
                 raw::ReasoningDelta, StreamFinal, raw::MessageId, UnknownPayload>;

// The adapter's stream: an item or an error per call, none at the end.
class RawStream {
public:
    using Result = std::variant<RawStreamingChoice, CompletionError>;
    virtual ~RawStream() = default;
    virtual asio::awaitable<std::optional<Result>> next() = 0;
    // The next item when it is there without waiting; may throw as next()
    // does. A stream that cannot tell says pending, and next() is awaited.
    virtual Poll<Result> try_next() { return Poll<Result>::wait(); }
    // The same with the item left where the stream holds it, until the
    // stream's next call (the reader may move from it); null at the end.
    struct Lent {
        bool lends;  // false: the stream does not lend, try_next() is asked
        bool pending;
        Result* item;
        // In place of `item`, for a text delta left in the stream's buffer:
        // its text, lent alike (the item would be a TextDelta of it).
        std::optional<std::string_view> text = std::nullopt;
    };
    virtual Lent try_lend() { return Lent{false, true, nullptr}; }
};

namespace streamed {
struct ToolCall { kiln_core::ToolCall tool_call; std::string internal_call_id; };
struct ToolCallDelta { ToolCallDeltaContent content; std::string internal_call_id; };
struct Reasoning { kiln_core::Reasoning reasoning; std::string correlation_id; };
struct ReasoningDelta { std::string correlation_id; std::string reasoning; std::optional<std::string> id; };
}  // namespace streamed

using StreamedAssistantContent = std::variant<Text, streamed::ToolCall, streamed::ToolCallDelta, streamed::Reasoning,
                                              streamed::ReasoningDelta, StreamFinal, UnknownPayload>;

// The pause flag shared by a stream and whoever controls it.
class PauseControl {
public:
    explicit PauseControl(const asio::any_io_executor& ex);
    ~PauseControl();
    void pause() { set(true); }
    void resume() { set(false); }
    void set(bool paused);
    bool is_paused() const noexcept { return paused_.load(); }
    // Waits until the flag is false (at once when it is).
    asio::awaitable<void> wait_until_resumed();

private:
    struct Signal;
    std::atomic<bool> paused_{false};
    std::unique_ptr<Signal> changed_;
};

// Ends a stream early from any thread.
class AbortHandle {
public:
    void abort() const;
    bool aborted() const noexcept;

private:
    friend class StreamingCompletionResponse;
    struct State;
    std::shared_ptr<State> state_;
};

class StreamingCompletionResponse {
public:
    using Item = std::variant<StreamedAssistantContent, CompletionError>;

    static std::unique_ptr<StreamingCompletionResponse> stream(const asio::any_io_executor& ex, std::string provider,
                                                               std::unique_ptr<RawStream> source);
    StreamingCompletionResponse(const asio::any_io_executor& ex, std::string provider, std::unique_ptr<RawStream> source);
    ~StreamingCompletionResponse();

    // The next item or error; none at the end (and on every call after it).
    asio::awaitable<std::optional<Item>> next();

    ResponseIdentity identity() const;
    AbortHandle abort_handle() const { return abort_; }
    PauseControl& pause() { return *pause_; }

    std::string provider;
    std::vector<AssistantContent> choice;
    std::optional<StreamFinal> response;
    std::optional<std::string> message_id;

private:
    // Text: next() returns a text item of lent_text_ (or moved from owned_text_) now.
    enum class Step : std::uint8_t { Ready, Again, Wait, Text };
    enum class Waited : std::uint8_t { Got, Aborted, Failed };
    // One item without waiting: Ready when next() returns out_ now.
    Step poll_once();
    // Waits for the source's next item (into waited_) or the abort signal.
    asio::awaitable<Waited> wait_next();
    asio::awaitable<void> wait_resumed();
    // What a raw item (null: the end) makes: true when next() returns out_.
    bool take(RawStream::Result* raw);
    // A text the source lends (`owned`: in a lent item, moved from then):
    // Text, or Ready with the error past the bound.
    Step take_text(std::string_view text, std::string* owned = nullptr);
    // True (the stream then ends with out_ the error) when `grows` more
    // bytes of text or reasoning pass the bound.
    bool over_text_bound(std::size_t grows) {
        if (grows > kMaxTextBytes - text_bytes_) [[unlikely]] return end_over_text_bound();
        text_bytes_ += grows;
        return false;
    }
    bool end_over_text_bound();
    static constexpr std::size_t kMaxTextBytes = std::size_t(64) << 20;
    // Into out_ what the item yields; false when it yields nothing.
    bool handle(RawStreamingChoice& item);
    bool text_item(std::string&& text);
    std::string reasoning_end_correlator(const PartKey& key, bool mint);
    void end();

    PartsAccumulator parts_;
    std::unique_ptr<RawStream> source_;
    AbortHandle abort_;
    std::unique_ptr<PauseControl> pause_;
    std::unordered_map<PartKey, std::string, PartKeyHash> open_reasoning_ids_;
    std::unordered_map<PartKey, std::string, PartKeyHash> ended_reasoning_ids_;
    bool done_ = false;
    std::atomic<bool> final_response_yielded_{false};
    std::size_t text_bytes_ = 0;  // text and reasoning received so far
    std::optional<RawStream::Result> waited_;
    std::optional<Item> out_;
    std::string_view lent_text_;  // valid until the source is asked again
    std::string* owned_text_ = nullptr;
};

// What every provider's model offers: one answer whole, or streamed. Requests
// reach it through CompletionRequestBuilder, which validates them first.
class CompletionModel {
public:
    virtual ~CompletionModel() = default;
    virtual asio::awaitable<CompletionResponse> completion(CompletionRequest request) = 0;
    virtual asio::awaitable<std::unique_ptr<StreamingCompletionResponse>> stream(CompletionRequest request) = 0;
};

}  // namespace velmora::kiln_core
