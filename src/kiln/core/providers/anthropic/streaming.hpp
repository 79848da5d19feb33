// Streamed Anthropic answers: the body of a streaming call, the server-sent
// events of the messages API, and the adapter that turns them into raw items.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "kiln/core/providers/anthropic/completion.hpp"
#include "kiln/core/providers/internal/wire.hpp"

namespace velmora::kiln_core::providers::anthropic {

// The body as a sorted tree with "stream": true; "tool_choice" only beside
// "tools" (auto when unset). Throws CompletionError (JsonError).
Value streaming_body(const AnthropicCompletionRequest& request);

struct PartialUsage {
    std::uint64_t output_tokens = 0;
    std::optional<std::uint64_t> input_tokens;
    std::optional<std::uint64_t> cache_creation_input_tokens;
    std::optional<CacheCreation> cache_creation;
    std::optional<std::uint64_t> cache_read_input_tokens;
    std::optional<OutputTokensDetails> output_tokens_details;
};

struct ContentDelta {
    enum class Kind : std::uint8_t { Text, InputJson, Thinking, Signature, Citations, Other } kind = Kind::Text;
    std::string text;  // the kind's string field; Other: the type
    std::optional<Citation> citation;
};
// Throws json::DecodeError with the delta texts.
ContentDelta read_content_delta(const nlohmann::json& j);

struct MessageStart {
    std::string id;
    std::string model;
    Usage usage;
};

struct StreamingEvent {
    enum class Kind : std::uint8_t { MessageStart, ContentBlockStart, ContentBlockDelta, ContentBlockStop, MessageDelta,
                                     MessageStop, Ping, Error } kind = Kind::Ping;
    std::optional<MessageStart> message;
    std::uint64_t index = 0;
    Content block;
    ContentDelta delta;
    std::optional<std::string> stop_reason;
    std::optional<std::string> stop_sequence;
    PartialUsage usage;
    Value error;
};
// Throws json::DecodeError.
StreamingEvent read_streaming_event(std::string_view text);

// The adapter's final record.
struct StreamingCompletionResponse {
    PartialUsage usage;
    std::optional<std::string> stop_reason;
    std::optional<std::string> stop_sequence;
    std::optional<std::string> message_id;
    std::optional<std::string> model;
    std::optional<std::string> provider_request_id;
};
Value to_value(const StreamingCompletionResponse& r);
StreamFinal to_stream_final(const std::string& provider, const StreamingCompletionResponse& r);

class AnthropicAdapter final : public internal::WireAdapter<StreamingEvent> {
public:
    explicit AnthropicAdapter(std::string provider = "anthropic") : provider_(std::move(provider)) {}

    internal::WireEvent<StreamingEvent> classify(internal::WireFrame frame) override;
    void interpret(StreamingEvent event, internal::Pending& out) override;
    bool interpret_frame(const internal::WireFrame& frame, internal::Pending& out) override;
    bool text_frame(std::string_view data, std::string_view& text) override;
    bool reads_text_frames() const override { return true; }
    bool done() const override { return done_; }

private:
    struct ThinkingState {
        std::string signature;
        std::string start_signature;
    };
    struct ServerToolUseState {
        std::string name;
        std::string id;
        std::string input_json;
        Value input;
    };

    void interpret_delta(std::uint64_t index, ContentDelta& delta, internal::Pending& out);

    std::string provider_;
    std::optional<CacheCreation> saved_cache_creation_;
    std::optional<std::string> open_tool_use_id_;
    std::optional<ThinkingState> thinking_;
    std::optional<std::string> message_id_;
    std::optional<std::string> model_;
    std::map<std::uint64_t, ServerToolUseState> server_tool_uses_;
    // The last delta frame read in place and where its text lay: a next frame
    // equal to it but for the text reads the same but for the text.
    std::string shape_;
    std::size_t shape_text_[2] = {0, 0};
    std::uint64_t shape_index_ = 0;
    ContentDelta::Kind shape_kind_ = ContentDelta::Kind::Text;
    bool shape_valid_ = false;
    std::uint64_t saved_input_tokens_ = 0;
    bool done_ = false;
};

}  // namespace velmora::kiln_core::providers::anthropic
