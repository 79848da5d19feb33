// The Anthropic completion model: request preparation, the one-answer call
// and the streamed call.
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "kiln/core/providers/anthropic/client.hpp"
#include "kiln/core/providers/anthropic/streaming.hpp"
#include "kiln/core/providers/openai/model.hpp"
#include "kiln/core/telemetry/completion.hpp"

namespace velmora::kiln_core::providers::anthropic {
namespace {

// The base URL is stripped of this same suffix further down, so a client configured with the full
// endpoint does not end up with the path twice.
constexpr std::string_view kPath = "/v1/messages";
constexpr std::string_view kRequestIdHeader = "request-id";

// Shared by the one-answer and the streamed call. An http_client error raised while the request is
// built leaves as a CompletionError.
HttpRequest make_request(const Client& client, std::string body) {
    HttpRequest r;
    try {
        r = client.post(kPath);
    } catch (const http_client::Error& e) {
        throw CompletionError::http(e);
    }
    r.body = std::move(body);
    return r;
}

// Goes through the same write_request as the text that is sent, so the traced tree and the real
// body cannot drift apart.
Value tree_of(const AnthropicCompletionRequest& r) {
    json::TreeWriter w;
    write_request(w, r);
    return w.take();
}

}  // namespace

// ---- the client

std::string normalize_anthropic_base_url(std::string_view url) {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    // Just one suffix is removed, so the longest comes first: "host/v1/messages" becomes "host".
    // With "/messages" tried first, the loop would stop at "host/v1".
    for (std::string_view suffix : {"/v1/messages", "/messages", "/v1"}) {
        if (url.ends_with(suffix)) {
            url.remove_suffix(suffix.size());
            break;
        }
    }
    return std::string(url);
}

void AnthropicBuilder::finish(ClientBuilder& b) const {
    b.url() = normalize_anthropic_base_url(b.url());
    if (!valid_header_value(anthropic_version)) {
        b.fail(http_client::Error::invalid_header_value("failed to parse header value"));
        return;
    }
    b.headers().set("anthropic-version", anthropic_version);
    if (betas.empty()) return;
    std::string joined;
    // The comma goes in front of each beta after the first, so "a" and "b" give "a,b". The check
    // that follows covers the joined text, so one bad beta fails the whole header.
    for (const auto& beta : betas) joined += (joined.empty() ? "" : ",") + beta;
    if (!valid_header_value(joined)) {
        b.fail(http_client::Error::invalid_header_value("failed to parse header value"));
        return;
    }
    b.headers().set("anthropic-beta", std::move(joined));
}

ClientBuilder client_builder(std::string api_key, AnthropicBuilder provider) {
    ClientBuilder b{std::string(kDefaultBaseUrl), ApiKey::anthropic(std::move(api_key))};
    // The hook owns the provider settings by move, so they outlive this function's argument.
    b.extension([provider = std::move(provider)](ClientBuilder& builder) { provider.finish(builder); }, AnthropicExt{});
    return b;
}

// ---- the model

GenericCompletionModel::GenericCompletionModel(Client c, std::string name)
    : default_max_tokens(default_max_tokens_for_model(name)), model(std::move(name)), client(std::move(c)) {
    // An attached extension overrides the default derived from the name. The member model is read
    // here because name was moved from in the initializer list.
    if (const auto* ext = client.ext<AnthropicExt>()) default_max_tokens = ext->default_max_tokens(model);
}

// Builds the wire record and opens the telemetry span for both calls. The streaming flag affects
// only the span's operation, and the record comes out the same either way.
std::pair<AnthropicCompletionRequest, telemetry::Span> GenericCompletionModel::prepare_request(
    kiln_core::CompletionRequest request, bool streaming) const {
    AnthropicCompletionRequest out;
    out.model = request.model.value_or(model);

    telemetry::CompletionSpanBuilder sb;
    sb.provider_name = "anthropic";
    sb.request_model = out.model;
    sb.operation = streaming ? telemetry::CompletionOperation::ChatStreaming : telemetry::CompletionOperation::Chat;
    telemetry::Span span = std::move(sb).system_instructions(request.preamble, request.record_content).build();

    // The request's own limit wins over the model default. Presence is what counts, so an explicit
    // 0 is still taken as set. With neither, the request is refused before anything is sent.
    const std::optional<std::uint64_t> limit = request.max_tokens ? request.max_tokens : default_max_tokens;
    if (!limit) throw CompletionError::request("`max_tokens` must be set for Anthropic");
    out.max_tokens = *limit;

    // Whether system messages may stay inside the conversation depends on the model this request
    // really uses, override included. Those split off join out.system after the preamble.
    auto [system, history] = split_system_messages_from_history(request.chat_history_with_documents(),
                                                               supports_mid_conversation_system_messages(out.model));
    try {
        for (const auto& m : history) out.messages.push_back(message_from(m));
    } catch (const MessageError& e) {
        throw CompletionError::from_message_error(e);
    }

    // A working copy, null when the caller gave none. The cache and tool helpers must see it
    // before it is moved into the record near the end.
    Value params = request.additional_params.value_or(Value());
    const std::optional<CacheControl> top = resolve_top_level_cache_control(automatic_caching, automatic_caching_ttl, params);
    std::vector<Value> extra_tools = extract_tools_from_additional_params(params);

    const AnthropicExt* ext = client.ext<AnthropicExt>();
    for (const auto& t : request.tools) {
        ToolDefinition def{t.name, t.description, t.parameters, false, std::nullopt};
        // A client without the extension uses a default AnthropicExt, so strict_tools takes effect
        // there too. Tools taken from the additional parameters do not pass through this step.
        if (strict_tools) (ext ? *ext : AnthropicExt{}).enable_strict_tool_use(def);
        out.tools.push_back(tool_definition_value(def));
    }
    for (auto& t : extra_tools) out.tools.push_back(std::move(t));

    // The preamble leads the system blocks, ahead of system messages from the history. An empty
    // one is skipped so that no blank text block is sent.
    if (request.preamble && !request.preamble->empty()) out.system.push_back(SystemContent{*request.preamble, std::nullopt});
    for (auto& s : system) out.system.push_back(std::move(s));

    // Needs the finished system, message and tool lists. A block appended after this call would be
    // left out of the cache marking.
    apply_prompt_cache_control(out.system, out.messages, out.tools, prompt_caching, static_prefix_cache_ttl, top);

    if (request.output_schema) {
        Value schema = *request.output_schema;
        sanitize_schema(schema);
        out.output_schema = std::move(schema);
    }
    if (request.tool_choice) out.tool_choice = tool_choice_from(*request.tool_choice);
    // Null is dropped here. Any other value that is not an object is kept and makes write_request
    // throw when the body is written.
    if (!params.is_null()) out.additional_params = std::move(params);
    out.cache_control = top;
    out.temperature = request.temperature;
    return {std::move(out), std::move(span)};
}

asio::awaitable<kiln_core::CompletionResponse> GenericCompletionModel::completion(kiln_core::CompletionRequest request) {
    auto [body, span] = prepare_request(std::move(request), false);
    std::string text;
    // The trace can run write_request as well, through tree_of, so it sits inside the try and its
    // failures are reported in the same way.
    try {
        internal::trace_json("Anthropic completion request", [&] { return tree_of(body); });
        json::TextWriter w(text);
        write_request(w, body);
    } catch (const std::exception& e) {
        throw CompletionError::json_error(e.what());
    }
    HttpRequest http = make_request(client, std::move(text));

    // The reader passes on only a neutral DecodedResponse, while this coroutine also needs the
    // full answer. Shared ownership lets the callback fill the object that is normalized at the
    // end.
    auto answer = std::make_shared<CompletionResponse>();
    openai::ReadBody read = [answer](std::string_view b) -> std::variant<openai::DecodedResponse, std::string> {
        auto decoded = read_api_response(b);
        // A string here is the message of an error body, and it is handed on as the failure
        // alternative.
        if (auto* message = std::get_if<std::string>(&decoded)) return std::move(*message);
        *answer = std::get<CompletionResponse>(std::move(decoded));
        openai::DecodedResponse d;
        // Taken before the request id from the header is stored on the answer, so the record holds
        // an id only if the body had one.
        d.record = to_value(*answer);
        d.response_id = answer->get_response_id();
        d.model = answer->get_response_model_name();
        d.usage = to_neutral(answer->usage);
        return d;
    };
    auto on_success = [span](const openai::DecodedResponse& d) {
        telemetry::record_response_metadata(span, telemetry::ProviderResponseExt{d.response_id, d.model});
        telemetry::record_token_usage(span, d.usage);
    };
    auto [decoded, request_id] = co_await openai::send_completion(client, std::move(http), "Anthropic completion",
                                                                  std::string(kRequestIdHeader), read, on_success);
    // The client's id replaces whatever the body held.
    if (request_id) answer->provider_request_id = std::move(request_id);
    co_return normalize(std::move(*answer), "anthropic");
}

asio::awaitable<std::unique_ptr<kiln_core::StreamingCompletionResponse>> GenericCompletionModel::stream(
    kiln_core::CompletionRequest request) {
    auto [prepared, span] = prepare_request(std::move(request), true);
    Value body = streaming_body(prepared);
    internal::trace_json("Anthropic completion request", [&] { return body; });
    HttpRequest http = make_request(client, body.dump());
    // The request id is known only once the response headers arrive, after this pipeline has been
    // built. The capture and the attaching wrapper therefore share one slot.
    auto slot = std::make_shared<RequestIdSlot>();
    auto source = std::make_unique<GenericEventSource>(client, std::move(http),
                                                       RequestIdCapture{std::string(kRequestIdHeader), slot});
    // The layers run from the inside out: the event source feeds SSE frames without the blank
    // ones, and the adapter turns their events into the raw stream.
    std::unique_ptr<RawStream> raw = internal::run_wire_stream<StreamingEvent>(
        std::make_unique<AnthropicAdapter>("anthropic"),
        internal::sse_frames(std::move(source), internal::kAnthropicSse, internal::skip_blank_frames), span);
    raw = openai::attach_request_id(std::move(raw), slot, std::string(kRequestIdHeader));
    auto ex = co_await asio::this_coro::executor;
    co_return kiln_core::StreamingCompletionResponse::stream(ex, "anthropic", std::move(raw));
}

}  // namespace velmora::kiln_core::providers::anthropic
