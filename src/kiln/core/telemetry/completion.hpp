// The span of every model call, with attributes named after the OpenTelemetry
// conventions for generative AI, and the recorders of messages and usage.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiln/core/completion/request.hpp"
#include "kiln/core/telemetry/span.hpp"

namespace velmora::kiln_core::telemetry {

inline constexpr std::string_view kCompletionTarget = "kiln::completions";
inline constexpr std::string_view kCompletionParentMarker = "kiln.completion_parent";
// The attributes a completion span declares, in this order.
inline constexpr std::array<std::string_view, 14> kRequiredFields = {
    "gen_ai.operation.name",
    "gen_ai.provider.name",
    "gen_ai.request.model",
    "gen_ai.system_instructions",
    "gen_ai.response.id",
    "gen_ai.response.model",
    "gen_ai.usage.input_tokens",
    "gen_ai.usage.output_tokens",
    "gen_ai.usage.cache_read.input_tokens",
    "gen_ai.usage.cache_creation.input_tokens",
    "gen_ai.usage.tool_use_prompt_tokens",
    "gen_ai.usage.reasoning_tokens",
    "gen_ai.input.messages",
    "gen_ai.output.messages",
};

// A callsite for a span that provider telemetry may land on: the marker and every required field.
Callsite completion_parent_callsite(std::string name, std::string target, log::Level level = log::Level::Info);

enum class CompletionOperation : std::uint8_t { Chat, ChatStreaming, GenerateContent, Interactions, InteractionsStreaming };
std::string_view operation_name(CompletionOperation op);

struct CompletionSpanBuilder {
    std::optional<std::string> system_instructions_text;
    std::string provider_name;
    std::string request_model;
    CompletionOperation operation = CompletionOperation::Chat;

    CompletionSpanBuilder system_instructions(const std::optional<std::string>& preamble, bool record_content) &&;
    // Adopts the current span when it is a completion parent with every field; else a fresh child.
    Span build() &&;
};

std::optional<std::string> system_instructions_json(const std::optional<std::string>& preamble, bool record_content);
void record_model_input(const Span& span, const std::vector<Message>& messages, bool record_content);
void record_model_output(const Span& span, const std::vector<AssistantContent>& contents, bool record_content);
// The telemetry part of an image, written as JSON; none for an unknown source.
std::optional<std::string> image_part_json(const Image& image);

struct ProviderResponseExt {
    std::optional<std::string> response_id;
    std::optional<std::string> response_model;
};
void record_response_metadata(const Span& span, const ProviderResponseExt& response);
void record_token_usage(const Span& span, const Usage& usage);

}  // namespace velmora::kiln_core::telemetry
