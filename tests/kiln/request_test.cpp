// The request of one model call, its checks, and the error texts of model calls.
#include <gtest/gtest.h>

#include <memory>

#include "kiln/core/completion/request.hpp"

namespace velmora::kiln_core {
namespace request_test {

struct FakeModel {
    // Counts the requests that reached the model, which lets a test prove that a refused one never
    // did.
    int sent = 0;
    // The answer carries the length of the history it was given, so a test can tell from the
    // returned text whether the prompt was added to it.
    std::string completion(CompletionRequest req) {
        ++sent;
        return "sent " + std::to_string(req.chat_history.size());
    }
};

using Builder = CompletionRequestBuilder<std::shared_ptr<FakeModel>>;

// The model is moved into the builder. Callers pass a copy of their shared_ptr and keep their own,
// so they can still read the counter after the builder has been used up.
Builder builder(std::shared_ptr<FakeModel> m, Message prompt) {
    Builder b{std::move(m), std::move(prompt)};
    return b;
}

TEST(CompletionRequestBuilder, places_preamble_and_prompt_and_merges_provider_tools) {
    auto model = std::make_shared<FakeModel>();
    Builder b = builder(model, Message::user("B"));
    b.preamble = "P";
    b.chat_history = {Message::user("A")};
    // The metadata is given as b, then a, with a quote inside a value. The text expected below has
    // a before b and the quote escaped as \".
    b.documents = {RequestDocument{"d1", "body", {{"b", "2"}, {"a", "1\"x"}}}};
    // The definition's own "type":"old" must lose to the tool's type, while its other member n is
    // kept.
    b.provider_tools = {ProviderToolDefinition{"K", Value::parse(R"({"type":"old","n":1})")}};
    // Here "tools" holds a string where an array is needed. The merge replaces it with the array
    // of provider tools and leaves k alone.
    b.additional_params = Value::parse(R"({"tools":"text","k":1})");

    // Read before the builder is moved from below. The four messages are the preamble, the
    // document, the history and the prompt, so the document comes straight after the preamble.
    auto telemetry = b.messages_for_telemetry();
    ASSERT_EQ(telemetry.size(), 4u);
    EXPECT_EQ(telemetry[0], Message::system("P"));
    ASSERT_TRUE(std::holds_alternative<UserMessage>(telemetry[1]));
    const auto& doc = std::get<Document>(std::get<UserMessage>(telemetry[1]).content.at(0));
    EXPECT_EQ(doc.data.text, "<file id: d1>\n<metadata a: \"1\\\"x\" b: \"2\" />\nbody\n</file>\n");
    EXPECT_EQ(doc.media_type, DocumentMediaType::TXT);

    auto [m, req] = std::move(b).into_model_and_request();
    // The preamble has become the first system message and its own field is empty, so it is not
    // there twice. The documents are not part of chat_history at this point;
    // chat_history_with_documents puts them in.
    EXPECT_FALSE(req.preamble);
    EXPECT_EQ(req.chat_history, (std::vector<Message>{Message::system("P"), Message::user("A"), Message::user("B")}));
    EXPECT_EQ(*req.additional_params, Value::parse(R"({"k":1,"tools":[{"type":"K","n":1}]})"));

    // Parameters that are a bare `true` rather than an object turn into an object with
    // "stream":true, and the tools are added to that.
    auto with_bool = merge_provider_tools_into_additional_params(Value::parse("true"), {ProviderToolDefinition{"K", Value::parse("{}")}});
    EXPECT_EQ(*with_bool, Value::parse(R"({"stream":true,"tools":[{"type":"K"}]})"));
    // With neither parameters nor tools the result stays absent instead of becoming an empty
    // object.
    EXPECT_FALSE(merge_provider_tools_into_additional_params(std::nullopt, {}));
}

TEST(CompletionRequestBuilder, validation_fails_before_anything_is_sent) {
    struct Case {
        std::vector<Message> history;
        Message prompt;
        const char* error;  // empty: passes
    };
    // The empty last member is the result's content, which is what the check refuses. The name
    // "read" is there because the error text quotes it.
    ToolResult empty_result{ToolCallId::from("c"), std::nullopt, "read", {}};
    // Indexes count the prompt as the last message: after three history messages it is number 3.
    // Only the first fault is reported, so with messages 0 and 2 both empty the error names 0.
    // System messages alone, without any user message, pass.
    const Case cases[] = {
        {{Message::system("a")}, Message::system("b"), ""},
        {{UserMessage{}, Message::user("x"), AssistantMessage{}}, Message::user("y"),
         "RequestError: user message at index 0 has no content; providers reject empty content blocks"},
        {{Message::user("x"), AssistantMessage{}}, Message::user("y"),
         "RequestError: assistant message at index 1 has no content; providers reject empty content blocks"},
        {{Message::user("a"), Message::user("b"), Message::user("c")},
         UserMessage{{UserContent::text("t"), empty_result}},
         "RequestError: tool result for `read` at index 1 of the user message at index 3 has no content; providers "
         "reject empty content blocks"},
    };
    for (const auto& c : cases) {
        auto model = std::make_shared<FakeModel>();
        Builder b = builder(model, c.prompt);
        b.chat_history = c.history;
        if (!*c.error) {
            // The prompt joins the history, hence the one added: the first case has one history
            // message and gives "sent 2".
            EXPECT_EQ(std::move(b).send(), "sent " + std::to_string(c.history.size() + 1));
            continue;
        }
        // Caught by hand because both the text and the kind are checked. The failure line is
        // reached only when send returns normally.
        try {
            std::move(b).send();
            ADD_FAILURE() << "sent";
        } catch (const CompletionError& e) {
            EXPECT_STREQ(e.what(), c.error);
            EXPECT_EQ(e.kind(), CompletionError::Kind::RequestError);
        }
        EXPECT_EQ(model->sent, 0);
    }
    // A request without any messages is refused too, not just one with an empty message.
    CompletionRequest empty;
    EXPECT_THROW(empty.validate_message_content(), CompletionError);
}

TEST(CompletionRequest, documents_go_after_the_leading_system_messages) {
    CompletionRequest req;
    req.documents = {RequestDocument{"d", "t", {}}};
    req.chat_history = {Message::system("a"), Message::system("b"), Message::user("u")};
    // Gives a, b, the document, then u: the document sits behind both system messages and ahead of
    // the first user message.
    auto h = req.chat_history_with_documents();
    ASSERT_EQ(h.size(), 4u);
    EXPECT_TRUE(std::holds_alternative<UserMessage>(h[2]));
    EXPECT_EQ(std::get<Document>(std::get<UserMessage>(h[2]).content[0]).data.text, "<file id: d>\nt\n</file>\n");
    // With nothing but system messages in the history the document still goes in, which makes two
    // messages.
    req.chat_history = {Message::system("a")};
    EXPECT_EQ(req.chat_history_with_documents().size(), 2u);
    req.documents.clear();
    EXPECT_EQ(req.chat_history_with_documents(), req.chat_history);
}

TEST(CompletionError, texts_and_conversions) {
    auto not_found = CompletionError::from_http_response(404, "nope");
    EXPECT_EQ(not_found.http_error()->kind(), http_client::Error::Kind::InvalidStatusCodeWithMessage);
    EXPECT_STREQ(not_found.what(), "HttpError: Invalid status code 404 Not Found with message: nope");
    // A 200 can carry an error as well. It is then reported as the provider's response with its
    // status, not as an HTTP error like the 404 above.
    EXPECT_STREQ(CompletionError::from_http_response(200, "b").what(), "ProviderResponseError: status 200 OK: b");
    EXPECT_STREQ(CompletionError::from_http_response_with_request_id(500, "b", "req_1").what(),
                 "ProviderResponseError: status 500 Internal Server Error: b (request id: req_1)");
    // An empty request id counts as none, so the text has no "(request id: )" at its end.
    EXPECT_STREQ(CompletionError::from_http_response_with_request_id(500, "b", "").what(),
                 "ProviderResponseError: status 500 Internal Server Error: b");

    HeaderMap h;
    h.append("x-request-id", "r");
    // The error is moved from, so not_found must not be read after this. Adding headers changes
    // the kind to the one with details and keeps the body "nope".
    auto detailed = std::move(not_found).with_response_headers(h);
    EXPECT_EQ(detailed.http_error()->kind(), http_client::Error::Kind::InvalidStatusCodeWithDetails);
    EXPECT_EQ(detailed.http_error()->payload(), "nope");
    auto with_headers = CompletionError::from_http_response(201, "b").with_response_headers(h);
    EXPECT_EQ(with_headers.provider_response_error()->headers, h);
    // An error that came from no HTTP answer takes the call as well and keeps its text unchanged.
    auto json = CompletionError::json_error("bad").with_response_headers(h);
    EXPECT_STREQ(json.what(), "JsonError: bad");

    // A refused status stays an HttpError on a stream, while a stream that ended too early is
    // turned into a ProviderError.
    EXPECT_EQ(CompletionError::from_stream_transport(http_client::Error::invalid_status(401)).kind(),
              CompletionError::Kind::HttpError);
    auto ended = CompletionError::from_stream_transport(http_client::Error::stream_ended());
    EXPECT_STREQ(ended.what(), "ProviderError: Stream ended");
    EXPECT_STREQ(CompletionError::from_message_error(MessageError("x")).what(),
                 "RequestError: Message conversion error: x");
    EXPECT_STREQ(http_client::Error::invalid_content_type("application/json").what(),
                 "Invalid content type was returned: \"application/json\"");

    // A plain Stop becomes ToolCalls when the argument is true. Length is left as it is, so the
    // news that the answer was cut short is not lost.
    EXPECT_EQ(FinishReason::of(FinishReason::Kind::Stop).reconcile_with_output(true), FinishReason::of(FinishReason::Kind::ToolCalls));
    EXPECT_EQ(FinishReason::of(FinishReason::Kind::Length).reconcile_with_output(true), FinishReason::of(FinishReason::Kind::Length));
    // A reason outside the known ones is written as an object with one member; a known one such as
    // tool_calls is a bare string.
    EXPECT_EQ(json::to_text(FinishReason::other_reason("x")), R"({"other":"x"})");
    EXPECT_EQ(json::from_text<FinishReason>(R"("tool_calls")"), FinishReason::of(FinishReason::Kind::ToolCalls));
    EXPECT_EQ(json::to_text(ToolDefinition{"n", "d", Value::parse(R"({"type":"object"})")}),
              R"({"name":"n","description":"d","parameters":{"type":"object"}})");
    EXPECT_FALSE(CompletionResponse{}.with_model("").model);
}

}  // namespace
}  // namespace velmora::kiln_core

#include "kiln/core/service_errors.hpp"

namespace velmora::kiln_core {
namespace request_test {

TEST(ServiceErrors, texts_and_sources) {
    EXPECT_STREQ(MemoryError::policy("x").what(), "Memory policy error: x");
    EXPECT_STREQ(FilterError::expected("number", "string").what(), "Expected: number, got: string");
    EXPECT_STREQ(FilterError::must("a", "be set").what(), "'a' must be set");
    auto enc = EmbeddingError::unsupported_response_encoding("OpenAI", "base64");
    EXPECT_STREQ(enc.what(), "Kiln cannot decode OpenAI embedding responses encoded as `base64`");
    auto doc = EmbeddingError::document(Error("bad pdf"));
    EXPECT_STREQ(doc.what(), "DocumentError: bad pdf");
    // Wrapping a plain Error keeps only its text, so there is no source to follow. The vector
    // store error below does keep the embedding error it wraps.
    EXPECT_EQ(doc.source(), nullptr);
    auto wrapped = VectorStoreError::embedding(EmbeddingError::response("r"));
    EXPECT_STREQ(wrapped.what(), "Embedding error: ResponseError: r");
    ASSERT_NE(wrapped.source(), nullptr);
    EXPECT_STREQ(wrapped.source()->what(), "ResponseError: r");
    EXPECT_STREQ(VectorStoreError::external_api(502, "down").what(),
                 "External call to API returned an error. Error code: 502 Bad Gateway Message: down");
}

}  // namespace
}  // namespace velmora::kiln_core
