/*
 * Prepares the data of a model call and shapes what comes back from it. On the way out, attached
 * documents are rendered into one user message placed behind the leading system messages,
 * provider-run tools are folded into the additional parameters, and validation throws before a
 * request with empty content is handed on. On the way back, finish reasons are read from and
 * written to JSON, and empty names and ids are turned into absent ones. Errors are built by static
 * factories that go through one constructor, which fixes kind and text; the structured detail
 * (HTTP error, provider answer or cause) is attached afterwards.
 */
#include "kiln/core/completion/request.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/json/format.hpp"
#include "kiln/core/completion/json_walk.hpp"

namespace velmora::kiln_core {

using njson = nlohmann::json;

// ---- tool definitions

void json_write(json::Writer& w, const ToolDefinition& v) {
    w.begin_object();
    w.key("name");
    w.string(v.name);
    w.key("description");
    w.string(v.description);
    w.key("parameters");
    w.value(v.parameters.value());
    w.end_object();
}

void json_read(json::Reader& r, ToolDefinition& v) {
    static const walk::Shape s{"struct ToolDefinition", "struct ToolDefinition with 3 elements",
                               {"name", "description", "parameters"}, {true, true, true}, 3};
    v = {};
    // The index handed to the callback is the key's position in the shape's name list, so the
    // branches below must stay in the order of that list.
    walk::record(r, s, [&](std::size_t i, json::Reader& rd) {
        if (i == 0) json::read(rd, v.name);
        else if (i == 1) json::read(rd, v.description);
        else {
            // Wrapping the value in a ToolSchema allocates a new shared pointer, so two
            // definitions read from the same JSON don't share a schema; they still compare equal
            // by value.
            Value p;
            rd.read_value(p);
            v.parameters = std::move(p);
        }
    });
}

// ---- documents


std::string RequestDocument::render() const {
    std::string body;
    if (metadata.empty()) {
        body = text;
    } else {
        std::string entries;
        for (const auto& [k, v] : metadata) {  // std::map: byte order, shorter first
            if (!entries.empty()) entries += ' ';
            entries += k + ": " + json::format::debug_quoted(v);
        }
        body = "<metadata " + entries + " />\n" + text;
    }
    return "<file id: " + id + ">\n" + body + "\n</file>\n";
}

// Yields one user message with a text document part per entry, in the given order. No documents
// means no message, since a user message without parts would be empty content.
std::optional<Message> CompletionRequest::normalized_documents_from(const std::vector<RequestDocument>& documents) {
    if (documents.empty()) return std::nullopt;
    UserMessage m;
    for (const auto& d : documents) {
        m.content.emplace_back(Document{DocumentSourceKind::string(d.render()), DocumentMediaType::TXT, std::nullopt});
    }
    return Message(std::move(m));
}

// The search stops at the first message that isn't a system one: in [system, system, user, system]
// the new message lands at index 2. With only system messages, or an empty history, it is
// appended.
void insert_after_leading_system(std::vector<Message>& history, Message message) {
    auto it = std::find_if(history.begin(), history.end(),
                           [](const Message& m) { return !std::holds_alternative<SystemMessage>(m); });
    history.insert(it, std::move(message));
}

std::vector<Message> CompletionRequest::chat_history_with_documents() const {
    // Works on a copy, so the stored history never gains the documents message and repeated calls
    // don't add it twice.
    std::vector<Message> out = chat_history;
    if (auto docs = normalized_documents_from(documents)) insert_after_leading_system(out, std::move(*docs));
    return out;
}

// Looks at chat_history alone: attached documents neither count as a message nor are checked.
// System messages pass unchecked, and the first offending message ends the walk.
void CompletionRequest::validate_message_content() const {
    if (chat_history.empty()) {
        throw CompletionError::request("request has an empty chat history; providers require at least one message");
    }
    auto empty = [](const char* role, std::size_t i) {
        return CompletionError::request(std::string(role) + " message at index " + std::to_string(i) +
                                        " has no content; providers reject empty content blocks");
    };
    for (std::size_t i = 0; i < chat_history.size(); ++i) {
        if (const auto* u = std::get_if<UserMessage>(&chat_history[i])) {
            if (u->content.empty()) throw empty("user", i);
            for (std::size_t j = 0; j < u->content.size(); ++j) {
                const auto* tr = std::get_if<ToolResult>(&u->content[j]);
                if (tr && tr->content.empty()) {
                    throw CompletionError::request("tool result for `" + tr->name + "` at index " + std::to_string(j) +
                                                   " of the user message at index " + std::to_string(i) +
                                                   " has no content; providers reject empty content blocks");
                }
            }
        } else if (const auto* a = std::get_if<AssistantMessage>(&chat_history[i])) {
            if (a->content.empty()) throw empty("assistant", i);
        }
    }
}

// Takes `{"x":1,"tools":[A]}` and a tool of kind "k" with config `{"n":2}` to
// `{"x":1,"tools":[A,{"n":2,"type":"k"}]}`. Without provider tools the parameters come back as
// they were, whatever their JSON type.
std::optional<Value> merge_provider_tools_into_additional_params(std::optional<Value> params,
                                                                 const std::vector<ProviderToolDefinition>& tools) {
    if (tools.empty()) return params;
    njson base = njson::object();
    // A bare boolean becomes the "stream" member; other non-object values are dropped and the
    // result starts from an empty object.
    if (params && params->raw().is_object()) base = std::move(params->raw());
    else if (params && params->raw().is_boolean()) base = njson{{"stream", params->raw().get<bool>()}};
    njson list = njson::array();
    // Tools the caller already listed stay ahead of the new ones; a "tools" member that isn't an
    // array is discarded.
    if (auto it = base.find("tools"); it != base.end()) {
        if (it->is_array()) list = std::move(*it);
        base.erase(it);
    }
    for (const auto& t : tools) {
        njson entry = t.config.raw().is_object() ? t.config.raw() : njson::object();
        // Assigned after the config is copied, so the tool's kind replaces a "type" the config may
        // hold.
        entry["type"] = t.kind;
        list.push_back(std::move(entry));
    }
    base["tools"] = std::move(list);
    return Value(std::move(base));
}

// ---- finish reasons and usage

namespace {
// In the order of FinishReason::Kind, because writing indexes this list by the enum value and
// reading casts the index back. Adding or moving a kind means changing both together.
const std::vector<std::string_view> kFinishNames{"stop", "length", "tool_calls", "content_filter", "other"};
}

FinishReason FinishReason::reconcile_with_output(bool output_has_tool_calls) const {
    // Only Stop is rewritten; Length, for example, stays Length even when the output holds tool
    // calls.
    if (kind == Kind::Stop && output_has_tool_calls) return of(Kind::ToolCalls);
    return *this;
}

void json_write(json::Writer& w, const FinishReason& v) {
    if (v.kind != FinishReason::Kind::Other) {
        w.string(kFinishNames[static_cast<std::size_t>(v.kind)]);
        return;
    }
    w.begin_object();
    w.key("other");
    w.string(v.other);
    w.end_object();
}

void json_read(json::Reader& r, FinishReason& v) {
    // The whole value is read first because two forms are accepted: a plain string such as "stop",
    // or an object whose single member is "other".
    Value x;
    r.read_value(x);
    const njson& j = x.raw();
    // contains() has to come before the lookup: operator[] on a const JSON object requires that
    // the key exists.
    if (j.is_object() && j.size() == 1 && j.contains("other") && j["other"].is_string()) {
        v = FinishReason::other_reason(j["other"].get<std::string>());
        return;
    }
    if (!j.is_string()) json::detail::invalid_type(walk::unexpected(x), "enum FinishReason");
    const auto i = json::detail::variant_index(j.get_ref<const std::string&>(), kFinishNames);
    // Index 4 is "other", which carries a text and so is refused as a bare string.
    if (i == 4) json::detail::invalid_type("unit variant", "newtype variant");
    v = FinishReason::of(static_cast<FinishReason::Kind>(i));
}

bool Usage::all_zero() const noexcept {
    // OR is zero exactly when all the counters are; a sum could wrap around to zero.
    return !(input_tokens | output_tokens | total_tokens | cache_read_input_tokens | cache_creation_input_tokens |
             tool_use_prompt_tokens | reasoning_tokens);
}

// ---- responses

CompletionResponse CompletionResponse::with_raw(Value raw) && {
    // The with_ methods run on an rvalue and move the whole object into the result, so calls can
    // be chained but a named response is left moved-from.
    raw_response = std::move(raw);
    return std::move(*this);
}
CompletionResponse CompletionResponse::with_model(std::string name) && {
    if (name.empty()) model.reset();
    else model = std::move(name);
    return std::move(*this);
}
namespace {
std::optional<std::string> non_empty(std::optional<std::string> s) {
    if (s && s->empty()) s.reset();
    return s;
}
}  // namespace
CompletionResponse CompletionResponse::with_optional_model(std::optional<std::string> name) && {
    model = non_empty(std::move(name));
    return std::move(*this);
}
CompletionResponse CompletionResponse::with_optional_message_id(std::optional<std::string> id) && {
    message_id = non_empty(std::move(id));
    return std::move(*this);
}
CompletionResponse CompletionResponse::with_optional_response_id(std::optional<std::string> id) && {
    response_id = non_empty(std::move(id));
    return std::move(*this);
}

// ---- errors

ProviderResponseError ProviderResponseError::with_provider_request_id(std::optional<std::string> id) && {
    provider_request_id = non_empty(std::move(id));
    return std::move(*this);
}

std::string ProviderResponseError::text() const {
    std::string out = status ? "status " + status_text(*status) + ": " + body : body;
    // Without a status, body "bad" and id "r1" give "bad (request id: r1)".
    if (provider_request_id) out += " (request id: " + *provider_request_id + ")";
    return out;
}

namespace {
const char* prefix(CompletionError::Kind k) {
    switch (k) {
        case CompletionError::Kind::HttpError: return "HttpError: ";
        case CompletionError::Kind::JsonError: return "JsonError: ";
        case CompletionError::Kind::UrlError: return "UrlError: ";
        case CompletionError::Kind::RequestError: return "RequestError: ";
        case CompletionError::Kind::ResponseError: return "ResponseError: ";
        case CompletionError::Kind::ProviderError: return "ProviderError: ";
        case CompletionError::Kind::ProviderResponse: return "ProviderResponseError: ";
    }
    return "";
}
}  // namespace

// The base is initialised before the members, so the prefixed message is built from the payload
// before it is moved into payload_.
CompletionError::CompletionError(Kind kind, std::string payload)
    : Error(prefix(kind) + payload), kind_(kind), payload_(std::move(payload)) {}

CompletionError CompletionError::http(http_client::Error e) {
    // The text is taken before the error is moved into http_; the order matters here and in the
    // two factories below.
    CompletionError out(Kind::HttpError, e.what());
    out.http_ = std::move(e);
    return out;
}

CompletionError CompletionError::request(std::shared_ptr<const std::exception> cause) {
    CompletionError out(Kind::RequestError, cause ? cause->what() : "");
    out.cause_ = std::move(cause);
    return out;
}

CompletionError CompletionError::provider_response(ProviderResponseError e) {
    CompletionError out(Kind::ProviderResponse, e.text());
    out.provider_ = std::move(e);
    return out;
}

CompletionError CompletionError::from_message_error(const MessageError& e) {
    // Copied as a MessageError, so the cause keeps its dynamic type behind the std::exception
    // pointer.
    return request(std::make_shared<const MessageError>(e));
}

CompletionError CompletionError::from_http_response(std::uint16_t status, std::string body) {
    if (status < 200 || status > 299) {
        return http(http_client::Error::invalid_status_with_message(status, std::move(body)));
    }
    return provider_response(ProviderResponseError{status, std::move(body), std::nullopt, std::nullopt});
}

CompletionError CompletionError::from_http_response_with_request_id(std::uint16_t status, std::string body,
                                                                    std::optional<std::string> request_id) {
    // Unlike from_http_response, a status outside 2xx also becomes ProviderResponse here, which
    // has a place for the request id.
    return provider_response(ProviderResponseError{status, std::move(body), std::nullopt, std::nullopt}
                                 .with_provider_request_id(std::move(request_id)));
}

CompletionError CompletionError::from_stream_transport(const http_client::Error& e) {
    if (e.is_status()) return http(e);
    return provider(e.what());
}

// Headers go only onto an HTTP status error that carries a message, or onto a provider answer that
// has none yet; other errors pass through unchanged. The error is rebuilt through its factory, so
// text and detail stay in step.
CompletionError CompletionError::with_response_headers(std::optional<HeaderMap> headers) && {
    if (!headers) return std::move(*this);
    if (kind_ == Kind::HttpError && http_ && http_->kind() == http_client::Error::Kind::InvalidStatusCodeWithMessage) {
        return http(http_client::Error::invalid_status_with_details(http_->status(), std::move(*headers), http_->payload()));
    }
    if (kind_ == Kind::ProviderResponse && provider_ && !provider_->headers) {
        ProviderResponseError e = std::move(*provider_);
        e.headers = std::move(headers);
        return provider_response(std::move(e));
    }
    return std::move(*this);
}

}  // namespace velmora::kiln_core
