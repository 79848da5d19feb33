// The completion model of every provider that speaks the chat-completions
// protocol; what differs between vendors is held by its flavour.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "kiln/core/client.hpp"
#include "kiln/core/providers/internal/compat.hpp"
#include "kiln/core/providers/openai/request.hpp"

namespace velmora::kiln_core::providers::openai {

// A successful non-streamed answer as the flavour read it.
struct DecodedResponse {
    Value record;  // the vendor record as written back
    std::optional<std::string> response_id;
    std::optional<std::string> model;
    kiln_core::Usage usage;
    std::function<kiln_core::CompletionResponse()> normalize;
};
// A 2xx body: the record, or the message of its error envelope. Throws json::DecodeError.
using ReadBody = std::function<std::variant<DecodedResponse, std::string>(std::string_view body)>;

struct Flavour {
    std::string provider_name;
    std::optional<std::string> request_id_header;
    // A flavour with its own history conversion; empty for the plain one.
    std::function<CompletionRequest(const OpenAIRequestParams&)> build_request;  // may throw CompletionError
    std::function<void(CompletionRequest&)> prepare_request;             // may throw CompletionError
    std::function<bool(std::string_view model)> requires_modern_output_cap;
    // Given the body without its typed tools (`RequestBody::json`).
    std::function<void(Value& body)> finalize_request_body;
    bool stream_options = true;  // the stream asks for usage in its last chunk
    bool structured_outputs_supported = true;
    ReadBody read_body;
    internal::OpenAICompatibleProfile profile;

    static Flavour openai();
    static Flavour deepseek();
    static Flavour moonshot();
};

// DeepSeek: text-only content flattened, assistant content always present,
// tool-call indexes, and a forced tool choice nulled unless thinking is off.
void deepseek_finalize_request_body(Value& body);
kiln_core::Usage deepseek_usage_to_neutral(const Value& usage);
Value deepseek_read_usage(const Value& usage);  // throws json::DecodeError; the record as written
ReadBody deepseek_read_body();
// Moonshot: "required" becomes "auto" plus a steering message; a forced tool is refused.
void moonshot_prepare_request(CompletionRequest& request);

ReadBody openai_read_body(std::string provider);

// The request id of a header value: tabs and printable ASCII only.
std::optional<std::string> request_id_from(const HeaderMap& headers, const std::optional<std::string>& header);

// Attaches the request id captured by the event source to the final record
// and to the stream's provider errors.
std::unique_ptr<RawStream> attach_request_id(std::unique_ptr<RawStream> stream, std::shared_ptr<RequestIdSlot> slot,
                                             std::optional<std::string> header);

// One exchange of a non-streamed call. Throws CompletionError.
asio::awaitable<std::pair<DecodedResponse, std::optional<std::string>>> send_completion(
    const Client& client, HttpRequest request, std::string label, std::optional<std::string> request_id_header,
    const ReadBody& read, const std::function<void(const DecodedResponse&)>& on_success);

class GenericCompletionModel final : public CompletionModel {
public:
    GenericCompletionModel(Client client, std::string model, Flavour flavour, bool strict_tool_schemas = false,
                           bool tool_results_as_parts = false)
        : client_(std::move(client)),
          model_(std::move(model)),
          flavour_(std::move(flavour)),
          strict_tool_schemas_(strict_tool_schemas),
          tool_results_as_parts_(tool_results_as_parts) {}

    asio::awaitable<kiln_core::CompletionResponse> completion(kiln_core::CompletionRequest request) override;
    asio::awaitable<std::unique_ptr<kiln_core::StreamingCompletionResponse>> stream(kiln_core::CompletionRequest request) override;

    // The converted request and the body as it would be sent. Throws CompletionError.
    std::pair<CompletionRequest, RequestBody> body_for(const kiln_core::CompletionRequest& request, bool streaming) const;

private:
    Client client_;
    std::string model_;
    Flavour flavour_;
    bool strict_tool_schemas_;
    bool tool_results_as_parts_;
};

}  // namespace velmora::kiln_core::providers::openai
