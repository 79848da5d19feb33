// The answer half of the Ollama adapter: the answer record, whole answers
// into the neutral response, line framing of streamed bodies and the adapter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiln/core/providers/internal/wire.hpp"

namespace velmora::kiln_core::providers::ollama {

struct ToolCall {
    std::optional<std::string> id;  // read only
    std::string name;
    Value arguments;
};

struct Message {
    std::string role;  // "user", "assistant", "system", "tool"
    std::string content;
    std::optional<std::string> thinking;
    std::vector<std::string> images;
    std::optional<std::string> name;
    std::optional<std::string> tool_name;
    std::vector<ToolCall> tool_calls;
};

struct CompletionResponse {
    std::string model;
    std::string created_at;
    Message message;
    bool done = false;
    std::optional<std::string> done_reason;
    std::optional<std::uint64_t> total_duration, load_duration, prompt_eval_count, prompt_eval_duration, eval_count,
        eval_duration;
};

// Throws json::DecodeError.
CompletionResponse read_response(std::string_view text);
Value to_value(const CompletionResponse& r);
// The final stream record as written.
Value final_record_value(const CompletionResponse& r);

std::optional<FinishReason> finish_reason_of(const std::optional<std::string>& done_reason);
kiln_core::Usage usage_of(const CompletionResponse& r);

// Reasoning written inline between think tags; both parts are slices of `content`.
std::pair<std::optional<std::string_view>, std::string_view> split_legacy_thinking(std::string_view content, bool qwen3);

// Throws CompletionError (ResponseError).
kiln_core::CompletionResponse to_completion_response(CompletionResponse r);
StreamFinal stream_final(const CompletionResponse& last);

// Bytes after the last line feed wait for the next chunk; blank lines are dropped.
class NdjsonBuffer {
public:
    std::vector<std::string> decode(std::string_view chunk);

private:
    std::string buffer_;
};

class OllamaAdapter final : public internal::WireAdapter<CompletionResponse> {
public:
    internal::WireEvent<CompletionResponse> classify(internal::WireFrame frame) override;
    void interpret(CompletionResponse r, internal::Pending& out) override;

private:
    internal::MintedReasoningLifecycle reasoning_;
    std::uint64_t tool_calls_ = 0;
    std::uint8_t origin_ = 4;
};

// Frames of a streamed body, one per line.
std::unique_ptr<internal::FrameSource> ndjson_frames(ChunkStream body);

}  // namespace velmora::kiln_core::providers::ollama
