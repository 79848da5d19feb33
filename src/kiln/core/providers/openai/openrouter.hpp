// The OpenRouter flavour of the chat-completions model: its own history
// conversion (reasoning details, data URLs, file parts), body edits, native
// finish reasons, streamed reasoning details and its response records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiln/core/providers/openai/model.hpp"
#include "kiln/core/providers/openai/response.hpp"

namespace velmora::kiln_core::providers::openai::openrouter {

struct OpenRouterExt {
    bool strict_tools = false;
    bool reserved = false;  // carried with the others, read by nothing here
    bool cache_system_prompt = false;
};

// ---- response records

struct PromptTokensDetails {
    std::uint64_t cached_tokens = 0;
    std::uint64_t cache_write_tokens = 0;
};
struct CompletionTokensDetails {
    std::uint64_t reasoning_tokens = 0;
};
struct Usage {
    std::uint64_t prompt_tokens = 0;
    std::uint64_t completion_tokens = 0;
    std::uint64_t total_tokens = 0;
    double cost = 0.0;
    std::optional<PromptTokensDetails> prompt_tokens_details;
    std::optional<CompletionTokensDetails> completion_tokens_details;
};
struct Choice {
    std::uint64_t index = 0;
    std::optional<std::string> native_finish_reason;
    Message message;
    std::optional<std::string> finish_reason;
    std::optional<Value> logprobs;
};
struct CompletionResponse {
    std::string id;
    std::string object;
    std::uint64_t created = 0;
    std::string model;
    std::vector<Choice> choices;
    std::optional<std::string> system_fingerprint;
    std::optional<std::string> provider;
    std::optional<std::string> service_tier;
    std::optional<Usage> usage;
};

// Readers throw json::DecodeError.
Usage read_usage(const Value& v);
CompletionResponse read_completion_response(const Value& v);
Value to_value(const Usage& u);
Value to_value(const CompletionResponse& r);
kiln_core::Usage to_neutral(const Usage& u);

// ---- finish reasons

FinishReason map_native_finish_reason(std::string_view text);
// A non-empty "finish_reason" through the standard table, else a non-empty
// native one through the native table, else none.
std::optional<FinishReason> choice_finish_reason(const std::optional<std::string>& finish,
                                                 const std::optional<std::string>& native);

// ---- request side

// Throws MessageError naming the part that cannot be sent, or its missing media type.
std::vector<Message> messages_from_chat_message(const kiln_core::Message& message);
// Throws CompletionError; nothing is built on failure.
CompletionRequest build_completion_request(const OpenAIRequestParams& params);
void finalize_request_body(Value& body, const OpenRouterExt& ext);

// ---- response side

AdditionalParams response_image_params();
kiln_core::Image response_image_to_assistant_content(std::string_view url);
// Throws CompletionError (ResponseError).
kiln_core::CompletionResponse normalize(CompletionResponse response, std::string provider);

// ---- streamed reasoning details

std::optional<Reasoning> streaming_detail_reasoning(const Value& detail);
std::optional<std::string> streaming_reasoning_signature(const Value& detail);

}  // namespace velmora::kiln_core::providers::openai::openrouter

namespace velmora::kiln_core::providers::openai {
// Declared beside the other flavours' makers.
Flavour openrouter_flavour(openrouter::OpenRouterExt ext);
}  // namespace velmora::kiln_core::providers::openai
