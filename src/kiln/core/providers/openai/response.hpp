// Chat-completions answers: the non-streamed body, the JSON of one stream
// frame, the record a finished stream hands on, and their normalisation into
// the provider-neutral response.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kiln/core/providers/openai/request.hpp"

namespace velmora::kiln_core::providers::openai {

struct PromptTokensDetails {
    std::uint64_t cached_tokens = 0;
    friend bool operator==(const PromptTokensDetails&, const PromptTokensDetails&) = default;
};
struct CompletionTokensDetails {
    std::uint64_t reasoning_tokens = 0;
    friend bool operator==(const CompletionTokensDetails&, const CompletionTokensDetails&) = default;
};

struct Usage {
    std::uint64_t prompt_tokens = 0;
    std::optional<std::uint64_t> completion_tokens;
    std::uint64_t total_tokens = 0;
    std::optional<PromptTokensDetails> prompt_tokens_details;
    std::optional<CompletionTokensDetails> completion_tokens_details;
    std::optional<double> queue_time;
    std::optional<double> prompt_time;
    std::optional<double> completion_time;
    std::optional<double> total_time;
    friend bool operator==(const Usage&, const Usage&) = default;
};
kiln_core::Usage to_neutral(const Usage& u);

struct Choice {
    std::uint64_t index = 0;
    Message message;
    std::optional<Value> logprobs;
    std::string finish_reason;  // empty when absent or null
};

struct CompletionResponse {
    std::string id;
    std::string object;
    std::uint64_t created = 0;
    std::string model;
    std::optional<std::string> system_fingerprint;
    std::optional<std::string> service_tier;
    std::vector<Choice> choices;
    std::optional<Usage> usage;

    std::optional<std::string> get_response_id() const { return id; }
    std::optional<std::string> get_response_model_name() const { return model; }
};

// Success or the error message of the body.
template <class T>
struct ApiResponse {
    std::variant<T, std::string> value;
    bool ok() const noexcept { return value.index() == 0; }
};

// Parses JSON text; a key twice in one object fails with "duplicate field `k`".
// Throws json::DecodeError.
Value parse_strict(std::string_view text);

// Reading; every reader throws json::DecodeError with the reader's message.
Message read_message(const Value& v);
ReasoningDetails read_reasoning_detail(const Value& v);
Usage read_usage(const Value& v);
// Tested on each choice before it is read: true when an output-length finish
// may have cut its tool calls.
using LengthFinishTest = std::function<bool(const Value& choice)>;
bool openai_length_finish(const Value& choice);
std::vector<Choice> read_choices(const Value& choices, const LengthFinishTest& when);
CompletionResponse read_completion_response(const Value& v);
ApiResponse<CompletionResponse> read_api_response(std::string_view body);
// The error text of an object body (see internal::error_message); none for other values.
std::optional<std::string> error_envelope_message(const Value& body);

Value to_value(const Usage& u);
Value to_value(const CompletionResponse& r);

// ---- stream frames

struct StreamedFinishReason {
    enum class Kind : std::uint8_t { ToolCalls, Stop, ContentFilter, Length, Other };
    Kind kind = Kind::Stop;
    std::string other;
    friend bool operator==(const StreamedFinishReason&, const StreamedFinishReason&) = default;
};

struct StreamingFunction {
    std::optional<std::string> name;
    std::optional<std::string> arguments;  // a fragment of text, never parsed here
};
struct StreamingToolCall {
    std::uint64_t index = 0;
    std::optional<std::string> id;
    StreamingFunction function;
};
struct StreamingDelta {
    std::optional<std::string> content;
    std::optional<std::string> refusal;
    std::optional<std::string> reasoning;
    std::optional<std::string> reasoning_content;
    std::vector<StreamingToolCall> tool_calls;
    std::vector<Value> reasoning_details;
    std::vector<Value> images;
};
struct StreamingChoice {
    StreamingDelta delta;
    std::optional<StreamedFinishReason> finish_reason;
    std::optional<std::string> native_finish_reason;
    std::optional<std::uint64_t> index;
    std::optional<Value> logprobs;  // a non-empty object
};

// One frame; `U` is the vendor's usage record, read by `read_usage_as`.
template <class U>
struct StreamingCompletionChunk {
    std::optional<std::string> id;
    std::optional<std::string> model;
    std::vector<StreamingChoice> choices;
    std::optional<U> usage;
    std::map<std::string, Value> extra;  // every other top-level member
};
void read_usage_as(const Value& v, Usage& out);
void read_usage_as(const Value& v, Value& out);  // kept as sent; the flavour reads it
// Reads one frame's data text; throws json::DecodeError.
template <class U>
StreamingCompletionChunk<U> read_chunk(std::string_view data);
StreamingChoice read_streaming_choice(const Value& v);
// The same read for the common frames without building a tree: false (with
// `out` in an unspecified state) when the frame needs the full read above,
// which then gives the same value or the error.
// With `unchanged` given, other top-level members written exactly as that
// text holds them are left out of `out.extra`; it is set to this frame's text
// of them (a stream repeats the same few on every chunk).
bool read_chunk_fast(std::string_view data, StreamingCompletionChunk<Value>& out, std::string* unchanged = nullptr);
// The chunks that carry at most text, read in place with nothing built but
// the text: id and model as written, the first choice's content. False when
// the frame needs either read above, or when its other top-level members
// are not written exactly as `unchanged` holds them (see read_chunk_fast).
struct TextChunk {
    std::optional<std::string_view> id;
    std::optional<std::string_view> model;
    bool has_choice = false;  // a choice at index 0 (or without an index)
    std::optional<std::string> content;
    // Where a string content's text lies in the frame (inside its quotes).
    std::size_t content_span[2] = {0, 0};
};
bool read_text_chunk(std::string_view data, std::string_view unchanged, TextChunk& out);

// What a finished stream hands on.
template <class U>
struct StreamingCompletionResponse {
    U usage;
    std::optional<FinishReason> finish_reason;
    std::optional<std::string> response_id;
    std::optional<std::string> model;
    std::optional<std::string> provider_request_id;
    std::optional<Value> logprobs;
    std::map<std::string, Value> additional_params;
};
Value to_value(const StreamingCompletionResponse<Usage>& r);
// `usage` holds the flavour's usage record as written.
Value to_value(const StreamingCompletionResponse<Value>& r);
Value finish_reason_value(const FinishReason& f);

// ---- normalisation

FinishReason map_openai_finish_reason(std::string_view text);

// The finish reason as the stream layer holds it: known, open, or none yet.
struct CompatibleFinishReason {
    std::optional<StreamedFinishReason> reason;
    std::optional<FinishReason> reported() const;
};

// Builds the neutral response from assistant items (throws CompletionError).
kiln_core::CompletionResponse normalize_items(std::string provider, std::vector<kiln_core::AssistantContent> items,
                                              const std::string& finish_reason, std::optional<std::string> response_id,
                                              std::optional<std::string> model, kiln_core::Usage usage);
kiln_core::CompletionResponse normalize_openai_response(std::string provider, std::vector<Choice> choices,
                                                        std::optional<std::string> response_id,
                                                        std::optional<std::string> model, kiln_core::Usage usage);
kiln_core::CompletionResponse normalize(CompletionResponse response, std::string provider);

// An error event inside a stream frame, or none.
std::optional<ProviderResponseError> provider_response_from_compatible_sse_data(std::string_view data);

// The parts of the incomplete-tool-call rule, on untyped choice values.
bool incomplete_arguments(const Value& tool_call);
std::size_t drop_incomplete_arguments(Value& choice);
bool repair_incomplete_arguments(Value& choice);

}  // namespace velmora::kiln_core::providers::openai
