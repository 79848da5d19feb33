/*
 * Sends completion requests to Ollama's "api/chat", either for one whole answer or as a stream.
 * Both paths build the JSON body first, take the span and trace record from it, and only then move
 * it into the HTTP request. A whole answer goes through the OpenAI provider's send_completion with
 * a body reader supplied here, while a streamed one goes frame by frame through OllamaAdapter and
 * the shared wire driver.
 */
#include "kiln/core/providers/ollama/model.hpp"

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "kiln/core/providers/internal/wire.hpp"
#include "kiln/core/providers/ollama/request.hpp"
#include "kiln/core/providers/ollama/response.hpp"
#include "kiln/core/providers/openai/model.hpp"
#include "kiln/core/telemetry/completion.hpp"

namespace velmora::kiln_core::providers::ollama {
namespace {

telemetry::Span call_span(const std::string& body, const kiln_core::CompletionRequest& req, telemetry::CompletionOperation op) {
    telemetry::CompletionSpanBuilder b;
    b.provider_name = "ollama";
    // The model is read back from the serialized body, so the span names what is sent; a body
    // without the key gives "".
    b.request_model = nlohmann::json::parse(body).value("model", "");
    b.operation = op;
    return std::move(b).system_instructions(req.preamble, req.record_content).build();
}

HttpRequest make_request(const Client& client, std::string body) {
    HttpRequest r;
    try {
        r = client.post("api/chat");
    } catch (const http_client::Error& e) {
        throw CompletionError::http(e);
    }
    r.body = std::move(body);
    r.headers.set("content-type", "application/json");
    return r;
}

}  // namespace

asio::awaitable<kiln_core::CompletionResponse> CompletionModel::completion(kiln_core::CompletionRequest request) {
    std::string body = request_body(model_, request, false);
    telemetry::Span span = call_span(body, request, telemetry::CompletionOperation::Chat);
    // The lambda holds `body` by reference and parses it only when tracing is on, so this must run
    // before the move below.
    internal::trace_json("Ollama completion request", [&] { return Value::parse(body); });
    HttpRequest http = make_request(client_, std::move(body));
    // The body is the record itself, with no error envelope around it.
    openai::ReadBody read = [](std::string_view text) -> std::variant<openai::DecodedResponse, std::string> {
        // Shared so that the normalize closure keeps the record alive after this reader returns.
        auto record = std::make_shared<CompletionResponse>(read_response(text));
        openai::DecodedResponse d;
        d.record = to_value(*record);
        d.model = record->model;
        d.usage = usage_of(*record);
        // Moves the record's contents out, so it is good for one call, and the JSON, model and
        // usage above must be taken first.
        d.normalize = [record] { return to_completion_response(std::move(*record)); };
        return d;
    };
    auto on_success = [span](const openai::DecodedResponse& d) {
        telemetry::record_response_metadata(span, telemetry::ProviderResponseExt{std::nullopt, d.model});
        telemetry::record_token_usage(span, d.usage);
    };
    auto [decoded, id] = co_await openai::send_completion(client_, std::move(http), "Ollama completion", std::nullopt, read, on_success);
    kiln_core::CompletionResponse out = decoded.normalize();
    out.raw_response = std::move(decoded.record);
    co_return out;
}

asio::awaitable<std::unique_ptr<StreamingCompletionResponse>> CompletionModel::stream(kiln_core::CompletionRequest request) {
    std::string body = request_body(model_, request, true);
    telemetry::Span span = call_span(body, request, telemetry::CompletionOperation::ChatStreaming);
    internal::trace_json("Ollama streaming completion request", [&] { return Value::parse(body); });
    HttpRequest http = make_request(client_, std::move(body));
    // Declared outside the try so the answer outlives it; only failures to open the stream are
    // converted here, as later ones arrive as stream items.
    std::optional<StreamingResponse> answer;
    try {
        answer.emplace(co_await client_.http_client().send_streaming(std::move(http)));
    } catch (const http_client::Error& e) {
        throw CompletionError::http(e);
    }
    // Building the driver reads no frame; it enters the span for each frame it steps through.
    auto raw = internal::run_wire_stream<CompletionResponse>(std::make_unique<OllamaAdapter>(),
                                                             ndjson_frames(std::move(answer->body)), span);
    co_return StreamingCompletionResponse::stream(co_await asio::this_coro::executor, "ollama", std::move(raw));
}

}  // namespace velmora::kiln_core::providers::ollama
