// The chat-completions request as the wire knows it, and its building from
// the provider-neutral request. The body is assembled as a JSON value whose
// objects keep their keys sorted, then written out.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kiln/core/completion/request.hpp"

namespace velmora::kiln_core::providers::openai {

using json::Value;

// ---- content parts

struct TextPart {
    std::string text;
    friend bool operator==(const TextPart&, const TextPart&) = default;
};
struct RefusalPart {
    std::string refusal;
    friend bool operator==(const RefusalPart&, const RefusalPart&) = default;
};
struct ImageUrl {
    std::string url;
    std::optional<ImageDetail> detail;
    friend bool operator==(const ImageUrl&, const ImageUrl&) = default;
};
struct InputAudio {
    std::string data;
    AudioMediaType format = AudioMediaType::MP3;
    friend bool operator==(const InputAudio&, const InputAudio&) = default;
};
struct FileData {
    std::optional<std::string> file_data;
    std::optional<std::string> file_id;
    std::optional<std::string> filename;
    friend bool operator==(const FileData&, const FileData&) = default;
};
struct VideoUrl {
    std::string url;
    friend bool operator==(const VideoUrl&, const VideoUrl&) = default;
};

using UserContent = std::variant<TextPart, ImageUrl, InputAudio, FileData, VideoUrl>;
using AssistantContent = std::variant<TextPart, RefusalPart>;

struct ReasoningDetails {
    enum class Kind : std::uint8_t { Summary, Encrypted, Text };
    Kind kind = Kind::Text;
    std::optional<std::string> id;
    std::optional<std::string> format;
    std::optional<std::uint64_t> index;
    std::string summary;                   // Summary
    std::string data;                      // Encrypted
    std::optional<std::string> text;       // Text
    std::optional<std::string> signature;  // Text
    friend bool operator==(const ReasoningDetails&, const ReasoningDetails&) = default;
};

struct Function {
    std::string name;
    Value arguments;  // written as the compact text of the value; null as "{}"
    friend bool operator==(const Function&, const Function&) = default;
};
struct ToolCall {
    std::string id;
    Function function;
    friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

struct FunctionDefinition {
    std::string name;
    std::string description;
    ToolSchema parameters;
    std::optional<bool> strict;
    friend bool operator==(const FunctionDefinition&, const FunctionDefinition&) = default;
};
struct ToolDefinition {
    std::string type = "function";
    FunctionDefinition function;
    friend bool operator==(const ToolDefinition&, const ToolDefinition&) = default;
};

struct ToolChoice {
    enum class Mode : std::uint8_t { Auto, None, Required, Function };
    Mode mode = Mode::Auto;
    std::string function_name;  // Function
    friend bool operator==(const ToolChoice&, const ToolChoice&) = default;
};

// A plain string or an array of text parts.
struct ToolResultContentValue {
    std::variant<std::string, std::vector<TextPart>> value;
    // The parts' texts joined by line feeds.
    std::string as_text() const;
    ToolResultContentValue to_array() const;
    friend bool operator==(const ToolResultContentValue&, const ToolResultContentValue&) = default;
};

// ---- messages

struct SystemMessage {
    std::vector<std::string> content;  // text parts, always written as an array
    std::optional<std::string> name;
    friend bool operator==(const SystemMessage&, const SystemMessage&) = default;
};
struct UserMessage {
    std::vector<UserContent> content;
    std::optional<std::string> name;
    friend bool operator==(const UserMessage&, const UserMessage&) = default;
};
struct AssistantMessage {
    std::vector<AssistantContent> content;
    std::optional<std::string> reasoning_content;
    std::optional<std::string> refusal;
    std::optional<std::string> audio_id;
    std::optional<std::string> name;
    std::vector<ToolCall> tool_calls;
    std::vector<ReasoningDetails> reasoning_details;
    std::vector<ImageUrl> images;  // read from answers only, never written
    friend bool operator==(const AssistantMessage&, const AssistantMessage&) = default;
};
struct ToolResultMessage {
    std::string tool_call_id;
    ToolResultContentValue content;
    friend bool operator==(const ToolResultMessage&, const ToolResultMessage&) = default;
};

struct Message : std::variant<SystemMessage, UserMessage, AssistantMessage, ToolResultMessage> {
    using variant::variant;
    using variant::operator=;
    static Message system(std::string text) { return SystemMessage{{std::move(text)}, std::nullopt}; }
};

struct CompletionRequest {
    std::string model;
    std::vector<Message> messages;
    std::vector<ToolDefinition> tools;
    std::optional<ToolChoice> tool_choice;
    std::optional<double> temperature;
    std::optional<std::uint64_t> max_tokens;
    std::optional<Value> additional_params;  // its keys join the top level
};

// ---- writing

Value to_value(const Message& m);
Value to_value(const ToolDefinition& t);
Value to_value(const ToolChoice& c);
Value to_value(const ReasoningDetails& d);
// The body as sent: its JSON without the typed tools, and the typed tools'
// array as text, written once per tool set and shared.
struct RequestBody {
    Value json;
    // None when there are no typed tools, or when `additional_params` gives
    // the "tools" member itself (it wins over the typed tools).
    std::shared_ptr<const std::string> tools;
    // The compact text: keys in order, the tools in their place among them.
    std::string text() const;
    Value value() const;
};
// The body; `modern_output_cap` sends the cap as "max_completion_tokens".
// Throws velmora::Error when `additional_params` is neither an object nor null.
RequestBody request_body_parts(const CompletionRequest& request, bool modern_output_cap);
Value request_body(const CompletionRequest& request, bool modern_output_cap);
// The tools array's text. The same tools (names, descriptions, the same
// shared schemas) give the text written the first time.
std::shared_ptr<const std::string> tools_text(const std::vector<ToolDefinition>& tools);

// An array of content parts inside a body becomes one string.
void flatten_text_content_parts(Value& content, std::string_view separator, bool require_text);
// The concatenated texts of the "text" parts.
std::string joined_text_parts(const std::vector<Value>& parts);

// ---- building from the neutral request

struct OpenAIRequestParams {
    const kiln_core::CompletionRequest& request;
    std::string model;
    bool strict_tools = false;
    bool tool_results_as_parts = false;
    bool structured_outputs_supported = true;
    bool tools_supported = true;
};

// Throws CompletionError; nothing is built on failure.
CompletionRequest build_request(const OpenAIRequestParams& params);
// A neutral tool as a function tool sharing its schema; `strict` marks it and
// sanitises a copy of the schema.
ToolDefinition function_tool(const kiln_core::ToolDefinition& tool, bool strict);

// These throw MessageError for content the wire cannot carry.
std::vector<Message> messages_from(const kiln_core::Message& message);
std::vector<Message> user_content_to_messages(const std::vector<kiln_core::UserContent>& content);
std::vector<Message> assistant_content_to_messages(const kiln_core::AssistantMessage& message);
UserContent user_content_from(const kiln_core::UserContent& item);
Message tool_result_message_from(const kiln_core::ToolResult& result);
ToolCall tool_call_from(const kiln_core::ToolCall& call);
// Throws CompletionError (ProviderError) unless exactly one function is named.
ToolChoice tool_choice_from(const kiln_core::ToolChoice& choice);
// The response-format name and the sanitised schema.
std::pair<std::string, Value> structured_output_schema(const Value& schema);
bool is_openai_reasoning_model(std::string_view model);

}  // namespace velmora::kiln_core::providers::openai
