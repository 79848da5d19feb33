// The adapter of the chat-completions streaming format, shared by every
// OpenAI-compatible flavour, and the registry of the tool calls it assembles.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kiln/core/providers/internal/wire.hpp"
#include "kiln/core/providers/openai/response.hpp"

namespace velmora::kiln_core::providers::internal {

// One fragment of one streamed tool call.
struct CompatibleToolCallChunk {
    std::optional<std::string> id;
    std::optional<std::string> name;
    std::optional<std::string> arguments;
    std::uint64_t index = 0;
};

struct ToolCallSlot {
    std::string id;
    std::string name;
    PartKey key;
    std::optional<std::string> signature;
    std::optional<Value> additional_params;
    std::optional<Value> arguments;
    bool saw_arguments = false;
    bool saw_nonblank_arguments = false;

    void observe_arguments_delta(std::string_view text);
    ToolInputEnd end_event(UnparseableInputPolicy policy) const;
};

class ToolCallBridge {
public:
    explicit ToolCallBridge(std::uint8_t lane) : lane_(lane) {}
    ToolCallSlot& open(std::uint64_t index, const std::optional<std::string>& id, const std::optional<std::string>& name);
    std::optional<ToolCallSlot> evict_if(std::uint64_t index, const std::function<bool(const ToolCallSlot&)>& test);
    std::vector<ToolCallSlot> drain_ordered();
    std::uint64_t next_index() const noexcept { return next_index_; }

private:
    std::unordered_map<std::uint64_t, ToolCallSlot> slots_;
    std::uint64_t next_index_ = 0;
    std::uint8_t lane_;
};

// True when the fragment starts a new call at the slot's index.
bool supersedes(const ToolCallSlot& slot, const CompatibleToolCallChunk& fragment);

// The text of a delta: content, else a refusal, else an empty content
// (taken from the delta).
std::optional<std::string> delta_text(openai::StreamingDelta&& delta);

// What the adapter knows of its flavour.
struct OpenAICompatibleProfile {
    std::string provider;
    bool whole_tool_calls = false;
    // Finish reason text (or none) and the vendor's native one (or none).
    std::function<openai::CompatibleFinishReason(const std::optional<std::string>&, const std::optional<std::string>&)>
        map_streaming_finish_reason;
    std::function<std::optional<Reasoning>(const Value&)> streaming_detail_reasoning;       // may be empty
    std::function<std::optional<std::string>(const Value&)> streaming_reasoning_signature;  // may be empty
    // The flavour's usage record: read (throws json::DecodeError) and written back.
    std::function<Value(const Value&)> read_usage;
    std::function<kiln_core::Usage(const Value&)> usage_to_neutral;
    Value zero_usage;

    static OpenAICompatibleProfile openai(std::string provider);
};

openai::CompatibleFinishReason default_streaming_finish_reason(const std::optional<std::string>& finish,
                                                               const std::optional<std::string>& native);

struct CompatibleChoice {
    std::optional<AdditionalParams> logprobs;
    std::vector<CompatibleToolCallChunk> tool_calls;
    std::vector<Value> reasoning_details;
    std::vector<Value> images;
    std::optional<std::string> text;
    std::optional<std::string> reasoning;
    openai::CompatibleFinishReason finish_reason;
};

struct CompatibleChunk {
    std::optional<std::string> response_id;
    std::optional<std::string> model;
    std::optional<Value> usage;  // the flavour's record as written
    std::optional<AdditionalParams> additional_params;
    std::optional<CompatibleChoice> choice;
    // The text of the frame's other members once they are merged; none when
    // the frame was read the full way.
    std::optional<std::string> merged_text;
};

// Absent stands for the end marker.
using CompatPayload = std::optional<std::unique_ptr<CompatibleChunk>>;

class CompatAdapter final : public WireAdapter<CompatPayload> {
public:
    explicit CompatAdapter(OpenAICompatibleProfile profile) : profile_(std::move(profile)) {}

    WireEvent<CompatPayload> classify(WireFrame frame) override;
    void interpret(CompatPayload payload, Pending& out) override;
    bool interpret_frame(const WireFrame& frame, Pending& out) override;
    void flush_before_terminal_error(Pending& out) override;
    void finish(Pending& out) override;

private:
    CompatPayload payload(openai::StreamingCompletionChunk<Value> chunk) const;
    // The items of a chunk whose only choice member is its text.
    void text_choice(std::string&& text, Pending& out);

    OpenAICompatibleProfile profile_;
    std::optional<AdditionalParams> logprobs_;
    std::optional<AdditionalParams> additional_params_;
    // The other members' text of the last chunk merged: a chunk repeating it
    // exactly would change nothing.
    std::string merged_text_;
    bool merged_text_valid_ = false;
    // The last frame read in place when it held a choice's text, and where
    // that text lay: a next frame equal to it but for the text reads the
    // same but for the text, so only the text is read.
    std::string shape_;
    std::size_t shape_text_[2] = {0, 0};
    bool shape_valid_ = false;
    bool shape_id_ = false;
    bool shape_model_ = false;
    std::optional<Value> usage_;
    MintedReasoningLifecycle reasoning_;
    std::optional<std::string> response_id_;
    std::optional<std::string> model_;
    openai::CompatibleFinishReason finish_reason_;
    std::optional<openai::CompatibleFinishReason> unfinished_;  // the flavour's reading of no finish reason
    ToolCallBridge tool_calls_{4};
    bool terminal_seen_ = false;
    bool chunk_seen_ = false;
};

void record_usage(const telemetry::Span& span, const kiln_core::Usage& usage);
void record_response_metadata(const telemetry::Span& span, const std::optional<std::string>& response_id,
                              const std::optional<std::string>& model);

}  // namespace velmora::kiln_core::providers::internal
