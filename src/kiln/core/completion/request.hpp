// One model call: the request and its builder, the response, and the error
// of every model call.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kiln/core/completion/message.hpp"
#include "kiln/core/http_error.hpp"

namespace velmora::kiln_core {

// A tool's parameter schema, shared by every request that offers the tool:
// the same pointer means the same schema, so what a provider writes of it can
// be kept from one request to the next.
class ToolSchema {
public:
    ToolSchema() : ToolSchema(Value()) {}
    ToolSchema(Value v) : v_(std::make_shared<const Value>(std::move(v))) {}
    ToolSchema(std::shared_ptr<const Value> v) : v_(v ? std::move(v) : std::make_shared<const Value>()) {}
    const Value& value() const noexcept { return *v_; }
    operator const Value&() const noexcept { return *v_; }
    const nlohmann::json& raw() const { return v_->raw(); }
    std::string dump() const { return v_->dump(); }
    const std::shared_ptr<const Value>& shared() const noexcept { return v_; }
    friend bool operator==(const ToolSchema& a, const ToolSchema& b) { return a.v_ == b.v_ || *a.v_ == *b.v_; }

private:
    std::shared_ptr<const Value> v_;  // never null
};

struct ToolDefinition {
    std::string name;
    std::string description;
    ToolSchema parameters;
    friend bool operator==(const ToolDefinition&, const ToolDefinition&) = default;
};
void json_write(json::Writer& w, const ToolDefinition& v);
void json_read(json::Reader& r, ToolDefinition& v);

// A tool the provider runs itself (a hosted search, say).
struct ProviderToolDefinition {
    std::string kind;
    Value config;  // a JSON object
};

struct ToolChoice {
    enum class Kind : std::uint8_t { Auto, None, Required, Specific };
    Kind kind = Kind::Auto;
    std::vector<std::string> function_names;  // Specific
    friend bool operator==(const ToolChoice&, const ToolChoice&) = default;
};

// A document attached to a request (not the message part).
struct RequestDocument {
    std::string id;
    std::string text;
    std::map<std::string, std::string> metadata;
    // "<file id: ..>\n<metadata k: \"v\" />\n..\n</file>\n"
    std::string render() const;
};

struct CompletionRequest {
    std::optional<std::string> model;
    std::optional<std::string> preamble;
    std::vector<Message> chat_history;
    std::vector<RequestDocument> documents;
    std::vector<ToolDefinition> tools;
    std::optional<double> temperature;
    std::optional<std::uint64_t> max_tokens;
    std::optional<ToolChoice> tool_choice;
    std::optional<Value> additional_params;
    std::optional<Value> output_schema;
    bool record_content = false;

    // Throws CompletionError (RequestError) for the first message providers would refuse.
    void validate_message_content() const;
    // The history with the documents message after the leading system messages.
    std::vector<Message> chat_history_with_documents() const;
    static std::optional<Message> normalized_documents_from(const std::vector<RequestDocument>& documents);
};

void insert_after_leading_system(std::vector<Message>& history, Message message);
std::optional<Value> merge_provider_tools_into_additional_params(std::optional<Value> params,
                                                                 const std::vector<ProviderToolDefinition>& tools);

struct FinishReason {
    enum class Kind : std::uint8_t { Stop, Length, ToolCalls, ContentFilter, Other };
    Kind kind = Kind::Stop;
    std::string other;  // Other: the provider's own reason

    static FinishReason of(Kind k) { return FinishReason{k, {}}; }
    static FinishReason other_reason(std::string s) { return FinishReason{Kind::Other, std::move(s)}; }
    // "stop" becomes "tool_calls" when the output holds a tool call.
    FinishReason reconcile_with_output(bool output_has_tool_calls) const;
    friend bool operator==(const FinishReason&, const FinishReason&) = default;
};
void json_write(json::Writer& w, const FinishReason& v);
void json_read(json::Reader& r, FinishReason& v);

struct Usage {
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t total_tokens = 0;
    std::uint64_t cache_read_input_tokens = 0;
    std::uint64_t cache_creation_input_tokens = 0;
    std::uint64_t tool_use_prompt_tokens = 0;
    std::uint64_t reasoning_tokens = 0;
    bool all_zero() const noexcept;
    friend bool operator==(const Usage&, const Usage&) = default;
};

struct ResponseIdentity {
    std::optional<std::string> message_id;
    std::optional<std::string> response_id;
    std::optional<std::string> provider_request_id;
    friend bool operator==(const ResponseIdentity&, const ResponseIdentity&) = default;
};

struct CompletionResponse {
    std::vector<AssistantContent> choice;
    std::string provider;
    std::optional<std::string> message_id;
    std::optional<std::string> response_id;
    std::optional<std::string> provider_request_id;
    std::optional<std::string> model;
    std::optional<FinishReason> finish_reason;
    Value raw_response;
    Usage usage;

    CompletionResponse with_raw(Value raw) &&;
    CompletionResponse with_model(std::string name) &&;  // empty clears
    CompletionResponse with_optional_model(std::optional<std::string> name) &&;
    CompletionResponse with_optional_message_id(std::optional<std::string> id) &&;
    CompletionResponse with_optional_response_id(std::optional<std::string> id) &&;
    ResponseIdentity identity() const { return {message_id, response_id, provider_request_id}; }
};

// An error answer of a provider.
struct ProviderResponseError {
    std::optional<std::uint16_t> status;
    std::string body;
    std::optional<std::string> provider_request_id;
    std::optional<HeaderMap> headers;

    // A non-empty id is set; absent or empty clears it.
    ProviderResponseError with_provider_request_id(std::optional<std::string> id) &&;
    std::string text() const;
};

// The error of every model call.
class CompletionError : public Error {
public:
    enum class Kind : std::uint8_t {
        HttpError, JsonError, UrlError, RequestError, ResponseError, ProviderError, ProviderResponse
    };

    static CompletionError http(http_client::Error e);
    static CompletionError json_error(std::string what) { return CompletionError(Kind::JsonError, std::move(what)); }
    static CompletionError url(std::string what) { return CompletionError(Kind::UrlError, std::move(what)); }
    static CompletionError request(std::shared_ptr<const std::exception> cause);
    static CompletionError request(std::string text) { return request(std::make_shared<const velmora::Error>(std::move(text))); }
    static CompletionError response(std::string text) { return CompletionError(Kind::ResponseError, std::move(text)); }
    static CompletionError provider(std::string text) { return CompletionError(Kind::ProviderError, std::move(text)); }
    static CompletionError provider_response(ProviderResponseError e);
    static CompletionError from_message_error(const MessageError& e);

    // Outside 2xx: HttpError(InvalidStatusCodeWithMessage); 2xx: ProviderResponse.
    static CompletionError from_http_response(std::uint16_t status, std::string body);
    static CompletionError from_http_response_with_request_id(std::uint16_t status, std::string body,
                                                              std::optional<std::string> request_id);
    // Status errors stay HttpError; anything else met while streaming is ProviderError.
    static CompletionError from_stream_transport(const http_client::Error& e);
    CompletionError with_response_headers(std::optional<HeaderMap> headers) &&;

    Kind kind() const noexcept { return kind_; }
    // The payload's own text (without the alternative's prefix).
    const std::string& payload_text() const noexcept { return payload_; }
    const std::optional<http_client::Error>& http_error() const noexcept { return http_; }
    const std::optional<ProviderResponseError>& provider_response_error() const noexcept { return provider_; }
    const std::shared_ptr<const std::exception>& cause() const noexcept { return cause_; }

private:
    CompletionError(Kind kind, std::string payload);
    Kind kind_;
    std::string payload_;
    std::optional<http_client::Error> http_;
    std::optional<ProviderResponseError> provider_;
    std::shared_ptr<const std::exception> cause_;
};

// Assembles the request of one model turn. `Model` is the caller's model handle.
template <class Model>
struct CompletionRequestBuilder {
    Model model;
    Message prompt;
    std::optional<std::string> model_name{};
    std::optional<std::string> preamble{};
    std::vector<Message> chat_history{};
    std::vector<RequestDocument> documents{};
    std::vector<ToolDefinition> tools{};
    std::vector<ProviderToolDefinition> provider_tools{};
    std::optional<double> temperature{};
    std::optional<std::uint64_t> max_tokens{};
    std::optional<ToolChoice> tool_choice{};
    std::optional<Value> additional_params{};
    std::optional<Value> output_schema{};
    bool record_content = false;

    std::pair<Model, CompletionRequest> into_model_and_request() && {
        CompletionRequest req;
        req.model = std::move(model_name);
        req.chat_history = std::move(chat_history);
        if (preamble) req.chat_history.insert(req.chat_history.begin(), Message::system(std::move(*preamble)));
        req.chat_history.push_back(std::move(prompt));
        req.documents = std::move(documents);
        req.tools = std::move(tools);
        req.temperature = temperature;
        req.max_tokens = max_tokens;
        req.tool_choice = std::move(tool_choice);
        req.additional_params = merge_provider_tools_into_additional_params(std::move(additional_params), provider_tools);
        req.output_schema = std::move(output_schema);
        req.record_content = record_content;
        return {std::move(model), std::move(req)};
    }

    // Validates, then hands the request to the model; nothing is sent on failure.
    auto send() && {
        auto [m, req] = std::move(*this).into_model_and_request();
        req.validate_message_content();
        return m->completion(std::move(req));
    }
    auto stream() && {
        auto [m, req] = std::move(*this).into_model_and_request();
        req.validate_message_content();
        return m->stream(std::move(req));
    }

    // The messages as the provider will see them; the builder is unchanged.
    std::vector<Message> messages_for_telemetry() const {
        std::vector<Message> out = chat_history;
        if (preamble) out.insert(out.begin(), Message::system(*preamble));
        out.push_back(prompt);
        if (auto docs = CompletionRequest::normalized_documents_from(documents)) {
            insert_after_leading_system(out, std::move(*docs));
        }
        return out;
    }
};

}  // namespace velmora::kiln_core
