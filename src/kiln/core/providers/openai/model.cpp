/*
 * Sends chat requests in the chat-completions format and reads the answers, either whole or as a
 * stream. Both entry points of GenericCompletionModel build their body through body_for, where the
 * flavour's hooks run in a fixed order. A whole answer goes through send_completion, which turns
 * client errors, bad statuses and error envelopes into CompletionError and returns a decoded
 * record to be normalized. A streamed answer comes from an event source whose items pass through
 * small decorators that correct them in place. One of those decorators shares a slot with the
 * event source, which is how the request id reaches errors and the final record.
 */
#include "kiln/core/providers/openai/model.hpp"

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "core/utf8_util.hpp"
#include "kiln/core/providers/openai/response.hpp"
#include "kiln/core/telemetry/completion.hpp"
#include "kiln/core/telemetry/log.hpp"

namespace velmora::kiln_core::providers::openai {
namespace {

using njson = nlohmann::json;
constexpr std::string_view kSendTarget = "kiln_core::providers::internal::completion_send";
constexpr std::string_view kPath = "/chat/completions";

// The model name is read from the converted request, so the span shows what is sent after the
// flavour's edits, while the preamble and the content flag come from the caller's request.
telemetry::Span call_span(const Flavour& f, const CompletionRequest& converted, const kiln_core::CompletionRequest& req) {
    telemetry::CompletionSpanBuilder b;
    b.provider_name = f.provider_name;
    b.request_model = converted.model;
    b.operation = telemetry::CompletionOperation::Chat;
    return std::move(b).system_instructions(req.preamble, req.record_content).build();
}

HttpRequest make_request(const Client& client, const RequestBody& body) {
    HttpRequest r;
    try {
        r = client.post(kPath);
    } catch (const http_client::Error& e) {
        throw CompletionError::http(e);
    }
    r.body = body.text();
    return r;
}

// The constructor is picked by whether the flavour names a header, not by whether an id was found:
// with a header but no usable value, an empty request_id is still passed on.
CompletionError status_error(std::uint16_t status, std::string text, const std::optional<std::string>& header,
                             std::optional<std::string> request_id, HeaderMap headers) {
    CompletionError e = header ? CompletionError::from_http_response_with_request_id(status, std::move(text), std::move(request_id))
                               : CompletionError::from_http_response(status, std::move(text));
    return std::move(e).with_response_headers(std::move(headers));
}

// A status error of the client as the vendor's answer, when the flavour names its request-id header.
std::optional<CompletionError> as_provider_answer(const http_client::Error& e, const std::optional<std::string>& header) {
    // Without a header name nothing is reinterpreted, and the caller reports the client's error as
    // an HTTP error.
    if (!header) return std::nullopt;
    using K = http_client::Error::Kind;
    if (e.kind() == K::InvalidStatusCodeWithMessage) {
        return CompletionError::provider_response(ProviderResponseError{e.status(), e.payload(), std::nullopt, std::nullopt});
    }
    // Headers are read only for this kind, so it is the one that can yield an id; the kind above
    // gives a provider answer without one. Kinds other than these two return nothing and stay HTTP
    // errors.
    if (e.kind() == K::InvalidStatusCodeWithDetails) {
        const HeaderMap headers = e.headers().value_or(HeaderMap{});
        return CompletionError::provider_response(ProviderResponseError{e.status(), e.payload(), std::nullopt, std::nullopt}
                                                      .with_provider_request_id(request_id_from(headers, header)))
            .with_response_headers(headers);
    }
    return std::nullopt;
}

// Another stream's items, each edited in place on its way through.
class EditedStream : public RawStream {
public:
    explicit EditedStream(std::unique_ptr<RawStream> inner) : inner_(std::move(inner)) {}
    asio::awaitable<std::optional<Result>> next() override {
        auto item = co_await inner_->next();
        if (item) edit(*item);
        co_return item;
    }
    Poll<Result> try_next() override {
        Poll<Result> p = inner_->try_next();
        if (p.value) edit(*p.value);
        return p;
    }
    // A lent item is edited where it lies; a lent text is never edited.
    Lent try_lend() override {
        Lent l = inner_->try_lend();
        if (l.item) edit(*l.item);
        return l;
    }

protected:
    // Runs for items taken by any of the three calls above but not for lent text, so a subclass
    // must not count on seeing every text delta. The two below look only at errors, tool calls and
    // the final record.
    virtual void edit(Result& item) = 0;

private:
    std::unique_ptr<RawStream> inner_;
};

// Attaches the captured request id to errors and the final record.
class RequestIdAttachment final : public EditedStream {
public:
    RequestIdAttachment(std::unique_ptr<RawStream> inner, std::shared_ptr<RequestIdSlot> slot, std::optional<std::string> header)
        : EditedStream(std::move(inner)), slot_(std::move(slot)), header_(std::move(header)) {}

private:
    void edit(Result& item) override {
        if (auto* e = std::get_if<CompletionError>(&item)) {
            // A rejected status that arrives as a client error is replaced by the vendor's answer,
            // with the id taken from its own headers and not from the slot. An error that carries
            // only a message stays an HTTP error here, whereas send_completion converts that kind
            // too.
            if (e->kind() == CompletionError::Kind::HttpError && e->http_error()) {
                if (auto answer = as_provider_answer(*e->http_error(), header_);
                    answer && e->http_error()->kind() == http_client::Error::Kind::InvalidStatusCodeWithDetails) {
                    *e = std::move(*answer);
                }
            } else if (e->kind() == CompletionError::Kind::ProviderResponse && e->provider_response_error() &&
                       !e->provider_response_error()->provider_request_id) {
                // The details are copied because the error holding them is about to be replaced,
                // and the headers are set again on the new error. An error that already has an id
                // never gets here, so its id is kept.
                ProviderResponseError p = *e->provider_response_error();
                *e = CompletionError::provider_response(std::move(p).with_provider_request_id(slot_->get()))
                         .with_response_headers(e->provider_response_error()->headers);
            }
        } else if (auto* f = std::get_if<StreamFinal>(&std::get<RawStreamingChoice>(item))) {
            // The slot is read only for the items that carry the id, not for every delta.
            if (const std::optional<std::string> id = slot_->get()) {
                // The id is written to the typed field and to the raw record so that the two
                // agree. A raw record that is not an object has no place for the key and is left
                // alone.
                f->provider_request_id = id;
                if (f->raw.raw().is_object()) f->raw.raw()["provider_request_id"] = *id;
            }
        }
    }

    std::shared_ptr<RequestIdSlot> slot_;
    std::optional<std::string> header_;
};

// Reconciles the final record's finish reason with a complete tool call.
class FinalRecordMapping final : public EditedStream {
public:
    using EditedStream::EditedStream;

private:
    // Relies on stream order: a complete tool call counts only if it passed before the final
    // record. The flag is never reset, so an instance serves a single stream. A final record
    // without a finish reason stays without one.
    void edit(Result& item) override {
        if (std::holds_alternative<CompletionError>(item)) return;
        auto& c = std::get<RawStreamingChoice>(item);
        if (std::holds_alternative<RawStreamingToolCall>(c)) tool_call_seen_ = true;
        if (auto* f = std::get_if<StreamFinal>(&c); f && f->finish_reason) {
            f->finish_reason = f->finish_reason->reconcile_with_output(tool_call_seen_);
        }
    }

    bool tool_call_seen_ = false;
};

}  // namespace

// The slot has to be the one given to the event source's RequestIdCapture, as stream does below;
// an unrelated slot would not receive the id.
std::unique_ptr<RawStream> attach_request_id(std::unique_ptr<RawStream> stream, std::shared_ptr<RequestIdSlot> slot,
                                             std::optional<std::string> header) {
    return std::make_unique<RequestIdAttachment>(std::move(stream), std::move(slot), std::move(header));
}

std::optional<std::string> request_id_from(const HeaderMap& headers, const std::optional<std::string>& header) {
    if (!header) return std::nullopt;
    auto v = headers.get(*header);
    if (!v) return std::nullopt;
    // One bad byte discards the whole id instead of being cut out: a value ending in 0x7F gives no
    // id, as 0x7E is the highest byte accepted. An empty value passes as an empty string, which
    // completion later turns into no id.
    for (unsigned char c : *v) {
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
    }
    return std::string(*v);
}

ReadBody openai_read_body(std::string provider) {
    return [provider](std::string_view body) -> std::variant<DecodedResponse, std::string> {
        auto read = read_api_response(body);
        if (!read.ok()) return std::get<std::string>(std::move(read.value));
        // Shared ownership keeps the record alive inside the normalize closure after this call
        // returns, and makes copies of that std::function refer to one record.
        auto record = std::make_shared<CompletionResponse>(std::get<CompletionResponse>(std::move(read.value)));
        DecodedResponse d;
        d.record = to_value(*record);
        d.response_id = record->get_response_id();
        d.model = record->get_response_model_name();
        d.usage = record->usage ? to_neutral(*record->usage) : kiln_core::Usage{};
        // Moves the record out, so normalize is good for one call. The fields above are filled
        // first, while the record is still whole.
        d.normalize = [record, provider] { return normalize(std::move(*record), provider); };
        return d;
    };
}

Flavour Flavour::openai() {
    Flavour f;
    f.provider_name = "openai";
    f.request_id_header = "x-request-id";
    // The build, prepare and finalize hooks stay empty here, so body_for uses the plain
    // build_request and skips the other two steps.
    f.requires_modern_output_cap = [](std::string_view m) { return is_openai_reasoning_model(m); };
    f.read_body = openai_read_body("openai");
    f.profile = internal::OpenAICompatibleProfile::openai("openai");
    return f;
}

asio::awaitable<std::pair<DecodedResponse, std::optional<std::string>>> send_completion(
    const Client& client, HttpRequest request, std::string label, std::optional<std::string> header, const ReadBody& read,
    const std::function<void(const DecodedResponse&)>& on_success) {
    request.headers.set("content-type", "application/json");
    // Declared outside the try block because the headers, body and status are read after it.
    std::optional<LazyResponse> answer;
    try {
        answer.emplace(co_await client.http_client().send(std::move(request)));
    } catch (const http_client::Error& e) {
        if (auto p = as_provider_answer(e, header)) throw std::move(*p);
        throw CompletionError::http(e);
    }
    std::optional<std::string> request_id = request_id_from(answer->headers, header);
    HeaderMap headers = answer->headers;
    std::string body;
    try {
        body = co_await answer->body.read();
    } catch (const http_client::Error& e) {
        throw CompletionError::http(e);
    }
    const std::uint16_t status = answer->status;
    // The status is checked after the body has been read so that the error can carry the body's
    // text. 200 and 299 pass, 300 fails.
    if (status < 200 || status > 299) {
        throw status_error(status, utf8_util::to_lossy(body), header, request_id, std::move(headers));
    }
    std::variant<DecodedResponse, std::string> decoded;
    try {
        decoded = read(body);
    } catch (const json::DecodeError& e) {
        log::event(log::Level::Error, kSendTarget, "failed to deserialize " + label + " response",
                   {{"error", e.what()}, {"body", utf8_util::to_lossy(body)}});
        throw CompletionError::json_error(e.what());
    }
    // An error envelope under a success status is still a failure. The error carries that status,
    // for instance 200, and the full body; the extracted message goes only to the log.
    if (auto* message = std::get_if<std::string>(&decoded)) {
        log::event(log::Level::Warn, kSendTarget, "provider returned an error response", {{"message", *message}});
        throw status_error(status, utf8_util::to_lossy(body), header, request_id, std::move(headers));
    }
    DecodedResponse& d = std::get<DecodedResponse>(decoded);
    // Runs before the caller normalizes the record, so telemetry has the ids and token counts even
    // if normalizing then throws. It must also come before d is moved into the result.
    if (on_success) on_success(d);
    internal::trace_json(label + " response", [&] { return d.record; });
    co_return std::pair<DecodedResponse, std::optional<std::string>>{std::move(d), std::move(request_id)};
}

std::pair<CompletionRequest, RequestBody> GenericCompletionModel::body_for(const kiln_core::CompletionRequest& request,
                                                                            bool streaming) const {
    OpenAIRequestParams params{request, model_, strict_tool_schemas_, tool_results_as_parts_, flavour_.structured_outputs_supported, true};
    CompletionRequest converted = flavour_.build_request ? flavour_.build_request(params) : build_request(params);
    // The hooks depend on this order: prepare_request may change the typed request, so the
    // output-cap test has to look at the model afterwards, and finalize_request_body comes last,
    // once the stream fields are in the JSON.
    if (flavour_.prepare_request) flavour_.prepare_request(converted);
    const bool cap = flavour_.requires_modern_output_cap && flavour_.requires_modern_output_cap(converted.model);
    RequestBody body;
    try {
        body = request_body_parts(converted, cap);
    } catch (const Error& e) {
        throw CompletionError::json_error(e.what());
    }
    if (streaming) {
        njson& b = body.json.raw();
        if (flavour_.stream_options) {
            // Respects what the caller already put there: a missing stream_options is created, an
            // object lacking include_usage gains it, and an object that has it, even as false, is
            // left unchanged, as is a value that is not an object.
            auto so = b.find("stream_options");
            if (so == b.end()) b["stream_options"] = {{"include_usage", true}};
            else if (so->is_object() && !so->contains("include_usage")) (*so)["include_usage"] = true;
        }
        // Assigned outright, so a "stream" value already in the body is overwritten.
        b["stream"] = true;
    }
    if (flavour_.finalize_request_body) flavour_.finalize_request_body(body.json);
    return {std::move(converted), std::move(body)};
}

asio::awaitable<kiln_core::CompletionResponse> GenericCompletionModel::completion(kiln_core::CompletionRequest request) {
    auto [converted, body] = body_for(request, false);
    telemetry::Span span = call_span(flavour_, converted, request);
    internal::trace_json("OpenAI Chat Completions completion request", [&] { return body.value(); });
    HttpRequest http = make_request(client_, body);
    auto on_success = [span](const DecodedResponse& d) {
        telemetry::record_response_metadata(span, telemetry::ProviderResponseExt{d.response_id, d.model});
        telemetry::record_token_usage(span, d.usage);
    };
    // The client, the read hook and the callback are passed by reference into a coroutine, so this
    // model has to stay alive until the await completes.
    auto [decoded, request_id] = co_await send_completion(client_, std::move(http), "OpenAI Chat Completions completion",
                                                          flavour_.request_id_header, flavour_.read_body, on_success);
    kiln_core::CompletionResponse response = decoded.normalize();
    response.raw_response = std::move(decoded.record);
    response.provider_request_id = request_id && !request_id->empty() ? request_id : std::nullopt;
    co_return response;
}

asio::awaitable<std::unique_ptr<kiln_core::StreamingCompletionResponse>> GenericCompletionModel::stream(kiln_core::CompletionRequest request) {
    auto [converted, body] = body_for(request, true);
    internal::trace_json("OpenAI Chat Completions streaming completion request", [&] { return body.value(); });
    HttpRequest http = make_request(client_, body);
    telemetry::Span span = call_span(flavour_, converted, request);
    auto entered = span.enter();
    std::optional<RequestIdCapture> capture;
    std::shared_ptr<RequestIdSlot> slot;
    // Without a header name there is no slot and no capture, and the id decorator below is left
    // out as well.
    if (flavour_.request_id_header) {
        slot = std::make_shared<RequestIdSlot>();
        capture = RequestIdCapture{*flavour_.request_id_header, slot};
    }
    auto source = std::make_unique<GenericEventSource>(client_, std::move(http), capture);
    auto ex = co_await asio::this_coro::executor;
    // The request leaves now: whatever runs before the stream is first read
    // (the caller's events, work queued beside it) no longer holds it back.
    source->start(ex);
    std::unique_ptr<RawStream> raw = internal::run_wire_stream<internal::CompatPayload>(
        std::make_unique<internal::CompatAdapter>(flavour_.profile),
        internal::sse_frames(std::move(source), internal::kChatCompletionsSse, internal::chat_completions_frame_filter), span);
    // The id decorator sits inside and the finish-reason mapping outside. They change different
    // fields of the final record, and a flavour without a header gets only the mapping.
    if (slot) raw = std::make_unique<RequestIdAttachment>(std::move(raw), slot, flavour_.request_id_header);
    raw = std::make_unique<FinalRecordMapping>(std::move(raw));
    co_return kiln_core::StreamingCompletionResponse::stream(ex, flavour_.provider_name, std::move(raw));
}

}  // namespace velmora::kiln_core::providers::openai
