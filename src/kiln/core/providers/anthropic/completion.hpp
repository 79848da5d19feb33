// The Anthropic messages format: request and answer records with their JSON
// forms, citations, the conversions between them and the provider-neutral
// model, prompt-cache markers and the strict tool schema dialect.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kiln/core/client.hpp"
#include "kiln/core/completion/request.hpp"
#include "kiln/core/streaming/streaming.hpp"
#include "kiln/core/telemetry/span.hpp"

namespace velmora::kiln_core::providers::anthropic {

// ---- cache markers

enum class CacheTtl : std::uint8_t { FiveMinutes, OneHour };

// Always "ephemeral"; no lifetime means the API's default of five minutes.
struct CacheControl {
    std::optional<CacheTtl> ttl;
    bool is_one_hour() const noexcept { return ttl == CacheTtl::OneHour; }
    friend bool operator==(const CacheControl&, const CacheControl&) = default;
};
// Throws json::DecodeError.
CacheControl read_cache_control(const Value& v);

// ---- citations

// One citation of a text block: one of the five known kinds, read into its
// record (held as the record's JSON without "type"), or any other JSON kept raw.
struct Citation {
    enum class Kind : std::uint8_t { CharLocation, PageLocation, ContentBlockLocation, SearchResultLocation,
                                     WebSearchResultLocation, Raw };
    Kind kind = Kind::Raw;
    Value value;
    friend bool operator==(const Citation&, const Citation&) = default;
};
// Throws json::DecodeError when a known kind lacks a key or has a wrong type.
Citation read_citation(const Value& v);
Value citation_value(const Citation& c);

struct CitationsConfig {
    bool enabled = false;
    friend bool operator==(const CitationsConfig&, const CitationsConfig&) = default;
};

// ---- content blocks

enum class ImageFormat : std::uint8_t { JPEG, PNG, GIF, WEBP };

struct ImageSource {
    enum class Kind : std::uint8_t { Base64, Url } kind = Kind::Base64;
    std::string data;  // Base64: the bytes in Base64; Url: the URL
    ImageFormat media_type = ImageFormat::JPEG;
    friend bool operator==(const ImageSource&, const ImageSource&) = default;
};

struct DocumentSource {
    enum class Kind : std::uint8_t { Base64, Text, Url, File } kind = Kind::Text;
    std::string data;  // Base64, Text: the data; Url: the URL; File: the file id
    friend bool operator==(const DocumentSource&, const DocumentSource&) = default;
};

struct ToolResultContent {
    enum class Kind : std::uint8_t { Text, Image } kind = Kind::Text;
    std::string text;
    ImageSource source;
    static ToolResultContent from_str(std::string s) { return {Kind::Text, std::move(s), {}}; }
    friend bool operator==(const ToolResultContent&, const ToolResultContent&) = default;
};

// A content block; which members count depends on the kind.
struct Content {
    enum class Kind : std::uint8_t { Text, Image, ToolUse, ServerToolUse, WebSearchToolResult, CodeExecutionToolResult,
                                     ToolResult, Document, Thinking, RedactedThinking };
    Kind kind = Kind::Text;
    std::string text;  // Text: text; Thinking: thinking; RedactedThinking: data
    std::vector<Citation> citations;
    std::optional<CacheControl> cache_control;  // Text, Image, ToolResult, Document
    ImageSource image;
    std::string id;           // ToolUse, ServerToolUse
    std::string name;         // ToolUse, ServerToolUse
    Value input;              // ToolUse, ServerToolUse
    std::string tool_use_id;  // the three result kinds
    Value result;             // WebSearchToolResult, CodeExecutionToolResult
    std::vector<ToolResultContent> tool_result;
    std::optional<bool> is_error;
    DocumentSource document;
    std::optional<std::string> title, context;
    std::optional<CitationsConfig> citations_config;
    std::optional<std::string> signature;  // Thinking

    static Content text_block(std::string t) {
        Content c;
        c.text = std::move(t);
        return c;
    }
    bool has_cache_slot() const noexcept {
        return kind == Kind::Text || kind == Kind::Image || kind == Kind::ToolResult || kind == Kind::Document;
    }
    friend bool operator==(const Content&, const Content&) = default;
};

std::string_view content_tag(Content::Kind k);
// Throws json::DecodeError with the reader's texts.
Content read_content(const Value& v);
// The block's JSON, "type" first.
void write_content(json::Writer& w, const Content& c);
Value content_value(const Content& c);

// ---- request records

struct SystemContent {
    std::string text;
    std::optional<CacheControl> cache_control;
    friend bool operator==(const SystemContent&, const SystemContent&) = default;
};

enum class Role : std::uint8_t { User, Assistant, System };

struct Message {
    Role role = Role::User;
    std::vector<Content> content;
    friend bool operator==(const Message&, const Message&) = default;
};

struct ToolChoice {
    enum class Kind : std::uint8_t { Auto, Any, None, Tool } kind = Kind::Auto;
    std::string name;  // Tool
    friend bool operator==(const ToolChoice&, const ToolChoice&) = default;
};

struct ToolDefinition {
    std::string name;
    std::optional<std::string> description;
    Value input_schema;
    bool strict = false;
    std::optional<CacheControl> cache_control;
};
// The definition as the JSON object that "tools" holds.
Value tool_definition_value(const ToolDefinition& t);

struct AnthropicCompletionRequest {
    std::string model;
    std::vector<Message> messages;
    std::uint64_t max_tokens = 0;
    std::vector<SystemContent> system;
    std::optional<double> temperature;
    std::optional<ToolChoice> tool_choice;
    std::vector<Value> tools;
    std::optional<Value> output_schema;  // "output_config" with a json_schema format
    std::optional<Value> additional_params;
    std::optional<CacheControl> cache_control;
};
// Table order into text, sorted keys into a tree. Throws velmora::Error when
// the extra parameters are neither an object nor null.
void write_request(json::Writer& w, const AnthropicCompletionRequest& r);

// ---- answers

struct CacheCreation {
    std::uint64_t ephemeral_5m_input_tokens = 0;
    std::uint64_t ephemeral_1h_input_tokens = 0;
    friend bool operator==(const CacheCreation&, const CacheCreation&) = default;
};
struct OutputTokensDetails {
    std::uint64_t thinking_tokens = 0;
    friend bool operator==(const OutputTokensDetails&, const OutputTokensDetails&) = default;
};
struct Usage {
    std::uint64_t input_tokens = 0;
    std::optional<std::uint64_t> cache_read_input_tokens;
    std::optional<std::uint64_t> cache_creation_input_tokens;
    std::optional<CacheCreation> cache_creation;
    std::uint64_t output_tokens = 0;
    std::optional<OutputTokensDetails> output_tokens_details;
};
kiln_core::Usage to_neutral(const Usage& u);
CacheCreation read_cache_creation(const nlohmann::json& j);
OutputTokensDetails read_output_tokens_details(const nlohmann::json& j);
void write_cache_creation(json::Writer& w, const CacheCreation& c);

struct CompletionResponse {
    std::vector<Content> content;
    std::string id;
    std::string model;
    std::string role;
    std::optional<std::string> stop_reason;
    std::optional<std::string> stop_sequence;
    Usage usage;
    std::optional<std::string> provider_request_id;

    std::optional<std::string> get_response_id() const { return id; }
    std::optional<std::string> get_response_model_name() const { return model; }
};
// A 2xx body: the answer, or the message of an error body. Throws json::DecodeError.
std::variant<CompletionResponse, std::string> read_api_response(std::string_view body);
Usage read_usage(const Value& v);
Value to_value(const CompletionResponse& r);

// ---- normalisation

FinishReason map_finish_reason(std::string_view stop_reason);
// Throws MessageError.
AssistantContent assistant_content_from(Content block);
// Throws CompletionError.
kiln_core::CompletionResponse normalize(CompletionResponse response, std::string provider);

// ---- documents, citations and preserved blocks

struct AnthropicDocParams {
    std::optional<std::string> title;
    std::optional<std::string> context;
    std::optional<CitationsConfig> citations;
};
// Each throws MessageError with its own text.
AnthropicDocParams extract_anthropic_doc_params(const std::optional<AdditionalParams>& params);
std::vector<Citation> anthropic_citations(const std::optional<AdditionalParams>& params);  // json::DecodeError
std::optional<Content> extract_anthropic_raw_content(const std::optional<AdditionalParams>& params);
Text anthropic_raw_content_to_message_text(const Content& block);

// ---- request conversion

bool supports_mid_conversation_system_messages(std::string_view model);
std::pair<std::vector<SystemContent>, std::vector<kiln_core::Message>> split_system_messages_from_history(
    std::vector<kiln_core::Message> messages, bool mid_conversation_allowed);
Message message_from(const kiln_core::Message& m);  // throws MessageError
std::vector<Content> anthropic_content_from_assistant_content(const AssistantContent& c);  // throws MessageError
ToolChoice tool_choice_from(const kiln_core::ToolChoice& c);  // throws CompletionError
std::vector<Value> extract_tools_from_additional_params(Value& params);  // throws CompletionError

// ---- cache markers (all throw CompletionError)

std::optional<CacheControl> resolve_top_level_cache_control(bool automatic_caching, std::optional<CacheTtl> automatic_ttl,
                                                            Value& params);
void apply_prompt_cache_control(std::vector<SystemContent>& system, std::vector<Message>& messages,
                                std::vector<Value>& tools, bool prompt_caching, std::optional<CacheTtl> static_prefix_ttl,
                                const std::optional<CacheControl>& top_level);
void validate_cache_control_ttl(bool one_hour, bool& seen_five_minutes);

// ---- schemas

void sanitize_strict_tool_schema(Value& schema);
void sanitize_schema(Value& schema);  // the output schema: numeric bounds removed

// ---- the model

std::optional<std::uint64_t> default_max_tokens_for_model(std::string_view model);

// The extension every Anthropic client holds.
struct AnthropicExt {
    std::optional<std::uint64_t> default_max_tokens(std::string_view model) const {
        return default_max_tokens_for_model(model);
    }
    void enable_strict_tool_use(ToolDefinition& tool) const;
};

class GenericCompletionModel final : public CompletionModel {
public:
    GenericCompletionModel(Client client, std::string model);

    asio::awaitable<kiln_core::CompletionResponse> completion(kiln_core::CompletionRequest request) override;
    asio::awaitable<std::unique_ptr<kiln_core::StreamingCompletionResponse>> stream(
        kiln_core::CompletionRequest request) override;

    // Throws CompletionError; nothing is sent.
    std::pair<AnthropicCompletionRequest, telemetry::Span> prepare_request(kiln_core::CompletionRequest request,
                                                                           bool streaming) const;

    std::optional<std::uint64_t> default_max_tokens;
    std::string model;
    Client client;
    bool prompt_caching = false;
    bool automatic_caching = false;
    bool strict_tools = false;
    std::optional<CacheTtl> automatic_caching_ttl;
    std::optional<CacheTtl> static_prefix_cache_ttl;
};

}  // namespace velmora::kiln_core::providers::anthropic
