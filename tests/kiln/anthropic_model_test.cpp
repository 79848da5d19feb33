// The Anthropic model against the scripted model peer: headers, addresses,
// bodies as recorded, whole answers and their errors, streamed transcripts
// as raw items and as the assembled answer, and the next turn sent back.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kiln/core/providers/anthropic/client.hpp"
#include "kiln/core/providers/anthropic/streaming.hpp"
#include "kiln/core/telemetry/log.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "support/model_oracle.hpp"
#include "support/model_peer.hpp"

namespace velmora::kiln_core::providers::anthropic {
namespace anthropic_model_test {

using njson = nlohmann::json;
using test::ModelPeer;
using test::run_async;
using test::Transcript;

Transcript json_answer(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    Transcript t;
    t.status = status;
    t.headers = std::move(headers);
    t.headers.emplace_back("content-type", "application/json");
    t.framing = Transcript::Framing::Length;
    t.pieces.push_back({std::move(body), 0});
    return t;
}

// Server-sent events named by their "type", as the API sends them.
Transcript events(const std::vector<std::string>& data, std::string request_id = "req_stream_1") {
    Transcript t;
    t.headers = {{"content-type", "text/event-stream"}, {"request-id", std::move(request_id)}};
    for (const auto& d : data) {
        const njson j = njson::parse(d);
        const std::string name = j.is_object() && j.contains("type") && j["type"].is_string() ? j["type"].get<std::string>() : "x";
        t.pieces.push_back({"event: " + name + "\ndata: " + d + "\n\n", 0});
    }
    return t;
}

const std::string kStart =
    R"({"type":"message_start","message":{"id":"msg_01","type":"message","role":"assistant","model":"claude-sonnet-4-5",)"
    R"("content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":25,"output_tokens":1,)"
    R"("cache_creation":{"ephemeral_5m_input_tokens":7,"ephemeral_1h_input_tokens":0}}}})";
std::string stop_delta(const char* reason, const char* usage) {
    return std::string(R"({"type":"message_delta","delta":{"stop_reason":")") + reason + R"(","stop_sequence":null},"usage":)" + usage + "}";
}

// Transcripts of the kinds of answer the API gives.
const std::vector<std::string> kCitedText = {
    kStart,
    R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":"","citations":[{"type":"char_location","cited_text":"sky","document_index":0,"start_char_index":0,"end_char_index":3,"extra":1}]}})",
    R"({"type":"ping"})",
    R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"The sky"}})",
    R"({"type":"content_block_delta","index":0,"delta":{"type":"citations_delta","citation":{"type":"page_location","cited_text":"blue","document_index":1,"document_title":"Doc","start_page_number":1,"end_page_number":2}}})",
    R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":" is blue."}})",
    R"({"type":"content_block_stop","index":0})",
    stop_delta("end_turn", R"({"output_tokens":9,"input_tokens":0,"cache_read_input_tokens":100,"cache_creation_input_tokens":7})"),
    R"({"type":"message_stop"})",
};
const std::vector<std::string> kToolUse = {
    kStart,
    R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
    R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Checking."}})",
    R"({"type":"content_block_stop","index":0})",
    R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_01","name":"get_weather","input":{}}})",
    R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"city\": \"Pa"}})",
    R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"dropped"}})",
    R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"ris\"}"}})",
    R"({"type":"content_block_stop","index":1})",
    R"({"type":"message_delta","delta":{"stop_sequence":null},"usage":{"output_tokens":3}})",
    stop_delta("tool_use", R"({"output_tokens":30,"output_tokens_details":{"thinking_tokens":0}})"),
    R"({"type":"content_block_start","index":2,"content_block":{"type":"text","text":""}})",
};
const std::vector<std::string> kThinking = {
    kStart,
    R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":"","signature":""}})",
    R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"Let me think"}})",
    R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"Eq"}})",
    R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"Ab"}})",
    R"({"type":"content_block_stop","index":0})",
    R"({"type":"content_block_start","index":1,"content_block":{"type":"redacted_thinking","data":"EmwKAh"}})",
    R"({"type":"content_block_stop","index":1})",
    R"({"type":"content_block_start","index":2,"content_block":{"type":"text","text":""}})",
    R"({"type":"content_block_delta","index":2,"delta":{"type":"text_delta","text":"42"}})",
    R"({"type":"content_block_delta","index":2,"delta":{"type":"mystery_delta","x":1}})",
    R"({"type":"content_block_stop","index":2})",
    stop_delta("end_turn", R"({"output_tokens":50,"output_tokens_details":{"thinking_tokens":40}})"),
};
const std::vector<std::string> kServerTools = {
    kStart,
    R"({"type":"content_block_start","index":0,"content_block":{"type":"server_tool_use","id":"srvtoolu_1","name":"web_search","input":{}}})",
    R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"query\":"}})",
    R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"\"weather\"}"}})",
    R"({"type":"content_block_stop","index":0})",
    R"({"type":"content_block_start","index":1,"content_block":{"type":"web_search_tool_result","tool_use_id":"srvtoolu_1","content":[{"type":"web_search_result","url":"https://w.example","title":"W","encrypted_content":"Eq"}]}})",
    R"({"type":"content_block_stop","index":1})",
    R"({"type":"content_block_start","index":2,"content_block":{"type":"server_tool_use","id":"srvtoolu_2","name":"web_search","input":null}})",
    R"({"type":"content_block_stop","index":2})",
    R"({"type":"content_block_start","index":3,"content_block":{"type":"server_tool_use","id":"srvtoolu_3","name":"web_search","input":{}}})",
    R"({"type":"content_block_delta","index":3,"delta":{"type":"input_json_delta","partial_json":"{\"query\""}})",
    R"({"type":"content_block_stop","index":3})",
    R"({"type":"content_block_start","index":4,"content_block":{"type":"text","text":""}})",
    R"({"type":"content_block_delta","index":4,"delta":{"type":"text_delta","text":"Sunny."}})",
    R"({"type":"content_block_stop","index":4})",
    stop_delta("end_turn", R"({"output_tokens":12})"),
};
const std::vector<std::string> kError = {
    kStart,
    R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
    R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}})",
    R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
    R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"more"}})",
    stop_delta("end_turn", R"({"output_tokens":1})"),
};

// ---- raw items of the adapter

class Frames final : public internal::FrameSource {
public:
    explicit Frames(std::vector<std::string> data) : data_(std::move(data)) {}
    asio::awaitable<std::optional<Item>> next() override {
        if (at_ == data_.size()) co_return std::nullopt;
        co_return Item(internal::WireFrame::text(data_[at_++]));
    }

private:
    std::vector<std::string> data_;
    std::size_t at_ = 0;
};

std::string describe(const RawStream::Result& r, std::optional<StreamFinal>* final) {
    if (const auto* e = std::get_if<CompletionError>(&r)) return std::string("error ") + e->what();
    return std::visit(
        [&](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            auto key = [](const PartKey& k) { return k.named ? k.name : std::to_string(k.index); };
            if constexpr (std::is_same_v<T, raw::TextDelta>) return "text " + x.text;
            else if constexpr (std::is_same_v<T, raw::TextStart>)
                return "block " + key(x.key) + (x.additional_params ? " " + x.additional_params->dump() : "");
            else if constexpr (std::is_same_v<T, raw::TextParams>) return "params " + x.params.dump();
            else if constexpr (std::is_same_v<T, raw::ToolCallDelta>)
                return std::string(x.content.kind == ToolCallDeltaContent::Kind::Name ? "name " : "args ") + key(x.key) + " " + x.content.text;
            else if constexpr (std::is_same_v<T, ToolInputEnd>) return "end " + key(x.key);
            else if constexpr (std::is_same_v<T, raw::Reasoning>) return "redacted " + key(x.key) + " " + x.content.text;
            else if constexpr (std::is_same_v<T, raw::ReasoningDelta>) return "thinking " + key(x.key) + " " + x.text;
            else if constexpr (std::is_same_v<T, raw::ReasoningEnd>) return "thought " + key(x.key) + " " + x.signature.value_or("-");
            else if constexpr (std::is_same_v<T, StreamFinal>) {
                if (final) *final = x;
                return "final";
            } else if constexpr (std::is_same_v<T, UnknownPayload>) return "unknown " + x.value.dump();
            else return "other";
        },
        std::get<RawStreamingChoice>(r));
}

std::vector<std::string> raw_items(std::vector<std::string> data, std::optional<StreamFinal>* final = nullptr) {
    auto stream = internal::run_wire_stream<StreamingEvent>(std::make_unique<AnthropicAdapter>(),
                                                            std::make_unique<Frames>(std::move(data)));
    return run_async([&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        while (auto r = co_await stream->next()) out.push_back(describe(*r, final));
        co_return out;
    }());
}

TEST(AnthropicStream, transcripts_give_their_raw_items_and_final_record) {
    std::optional<StreamFinal> final;
    EXPECT_EQ(raw_items(kCitedText, &final),
              (std::vector<std::string>{
                  R"(block 0 {"citations":[{"cited_text":"sky","document_index":0,"end_char_index":3,"start_char_index":0,"type":"char_location"}]})",
                  "text The sky",
                  R"(params {"citations":[{"cited_text":"blue","document_index":1,"document_title":"Doc","end_page_number":2,"start_page_number":1,"type":"page_location"}]})",
                  "text  is blue.", "final"}));
    ASSERT_TRUE(final);
    EXPECT_EQ(final->provider, "anthropic");
    EXPECT_EQ(final->response_id, "msg_01");
    EXPECT_EQ(final->model, "claude-sonnet-4-5");
    EXPECT_EQ(final->finish_reason, FinishReason::of(FinishReason::Kind::Stop));
    EXPECT_EQ(final->usage, (kiln_core::Usage{25, 9, 141, 100, 7, 0, 0}));
    // "input_tokens": 0 falls back to message_start; the start's cache split is kept.
    EXPECT_EQ(final->raw.dump(),
              R"({"message_id":"msg_01","model":"claude-sonnet-4-5","stop_reason":"end_turn","usage":{"cache_creation":)"
              R"({"ephemeral_1h_input_tokens":0,"ephemeral_5m_input_tokens":7},"cache_creation_input_tokens":7,)"
              R"("cache_read_input_tokens":100,"input_tokens":25,"output_tokens":9}})");

    // The stream ends at the first message_delta with a stop reason.
    EXPECT_EQ(raw_items(kToolUse, &final),
              (std::vector<std::string>{"block 0", "text Checking.", "name toolu_01 get_weather", R"(args toolu_01 {"city": "Pa)",
                                        R"(args toolu_01 ris"})", "end toolu_01", "final"}));
    EXPECT_EQ(final->finish_reason, FinishReason::of(FinishReason::Kind::ToolCalls));
    EXPECT_EQ(final->usage.output_tokens, 30u);

    {
        test::LogCapture logs;
        EXPECT_EQ(raw_items(kThinking, &final),
                  (std::vector<std::string>{"thinking 0 Let me think", "thought 0 EqAb", "redacted 1 EmwKAh", "block 2",
                                            "text 42", "final"}));
        EXPECT_EQ(final->usage.reasoning_tokens, 40u);
        bool warned = false;
        for (const auto& l : logs.lines()) warned = warned || l.find("skipping unrecognized Anthropic content delta type") != std::string::npos;
        EXPECT_TRUE(warned);
    }

    const std::vector<std::string> server = raw_items(kServerTools);
    ASSERT_EQ(server.size(), 7u);
    EXPECT_EQ(server[0], R"(block 0 {"anthropic_content":{"id":"srvtoolu_1","input":{"query":"weather"},"name":"web_search","type":"server_tool_use"}})");
    EXPECT_EQ(server[1].substr(0, 56), R"(block 1 {"anthropic_content":{"content":[{"encrypted_con)");
    EXPECT_EQ(server[2], R"(block 2 {"anthropic_content":{"id":"srvtoolu_2","input":{},"name":"web_search","type":"server_tool_use"}})");
    EXPECT_EQ(server[3].substr(0, 16), "error JsonError:");  // fragments that do not join; the stream goes on
    EXPECT_EQ(server[4], "block 4");
    EXPECT_EQ(server[5], "text Sunny.");

    EXPECT_EQ(raw_items(kError),
              (std::vector<std::string>{"block 0", "text Hi",
                                        R"(error ProviderResponseError: {"error":{"message":"Overloaded","type":"overloaded_error"},"type":"error"})"}));
}

TEST(AnthropicStream, bad_frames_give_one_error_each_or_are_skipped) {
    const std::vector<std::string> bad = {
        kStart,
        R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta"}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":5,"text":"x"}})",
        R"({"type":"content_block_delta","index":0,"delta":{"text":"x"}})",
        R"({"type":"content_block_delta","index":0,"delta":"x"})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"citations_delta"}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"citations_delta","citation":{"type":"char_location","document_index":0,"start_char_index":0,"end_char_index":1}}})",
        R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{}})",
        R"({"type":"future_event","x":1})",
        R"({"kind":"no type"})",
        R"(not json)",
        R"({"type":"message_start"})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"ok"}})",
    };
    const std::vector<std::string> got = raw_items(bad);
    const std::vector<std::string> expected = {
        "block 0",
        "error JsonError: `text_delta` content delta is missing a string `text` field",
        "error JsonError: content delta `type` must be a string",
        "error JsonError: content delta is missing a `type` field",
        "error JsonError: content delta must be an object",
        "error JsonError: `citations_delta` content delta is missing a `citation` field",
        "error JsonError: missing field `cited_text`",
        "error JsonError: missing field `output_tokens`",
        R"(unknown {"type":"future_event","x":1})",
        R"(unknown {"kind":"no type"})",
    };
    ASSERT_GE(got.size(), expected.size() + 2);
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(got[i], expected[i]);
    EXPECT_EQ(got[expected.size()].substr(0, 16), "error JsonError:");
    EXPECT_EQ(got.back(), "text ok");  // message_start without message changes nothing

    // Frames cut before message_delta: no final record.
    std::optional<StreamFinal> final;
    raw_items({kCitedText.begin(), kCitedText.begin() + 6}, &final);
    EXPECT_FALSE(final);
}

// ---- the client and the model over the peer

struct Fixture {
    ModelPeer peer;
    Client client = std::move(client_builder("sk-ant-1").base_url(peer.url() + "/v1/")).build();
    GenericCompletionModel model{client, "claude-sonnet-4-5"};
    njson last_body() const { return njson::parse(peer.requests().back().body); }
};

kiln_core::CompletionRequest ask(std::string text) {
    kiln_core::CompletionRequest r;
    r.chat_history.push_back(kiln_core::Message::user(text));
    r.max_tokens = 100;
    return r;
}

CompletionError completion_error(GenericCompletionModel& m, kiln_core::CompletionRequest r) {
    auto got = run_async([&]() -> asio::awaitable<std::optional<CompletionError>> {
        try {
            co_await m.completion(std::move(r));
        } catch (const CompletionError& e) {
            co_return e;
        }
        co_return std::nullopt;
    }());
    return got ? *got : CompletionError::provider("no error");
}

TEST(AnthropicClient, builder_normalises_the_address_and_sets_the_headers) {
    const std::pair<const char*, const char*> urls[] = {
        {"http://h/api", "http://h/api"},           {"http://h/api/", "http://h/api"},
        {"http://h/api/v1", "http://h/api"},        {"http://h/api/v1/", "http://h/api"},
        {"http://h/api/v1/messages", "http://h/api"}, {"http://h/api/messages//", "http://h/api"},
        {"http://h/api/v2", "http://h/api/v2"},     {"http://h/proxy/messages/", "http://h/proxy"},
        {"http://h/v1/v1", "http://h/v1"},          {"/v1", ""},
    };
    for (const auto& [in, out] : urls) EXPECT_EQ(normalize_anthropic_base_url(in), out) << in;
    EXPECT_EQ(client_builder("k").build().base_url(), "https://api.anthropic.com");

    EXPECT_THROW(client_builder("bad\nkey").build(), http_client::Error);
    EXPECT_NO_THROW(client_builder("tab\tkey").build());
    AnthropicBuilder betas;
    betas.betas = {"a-2025", "b-2025"};
    EXPECT_EQ(client_builder("k", betas).build().headers().get("anthropic-beta"), "a-2025,b-2025");
    betas.anthropic_version = "2023\r\n";
    EXPECT_THROW(client_builder("k", betas).build(), http_client::Error);
    EXPECT_EQ(std::move(client_builder("k").header("x-api-key", "kept")).build().headers().get("x-api-key"), "kept");

    Fixture f;
    f.peer.script({json_answer(200, R"({"type":"message","id":"msg_1","role":"assistant","model":"claude-sonnet-4-5","content":[{"type":"text","text":"ok"}],"stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":3,"output_tokens":1}})")});
    run_async(f.model.completion(ask("hi")));
    const auto req = f.peer.requests().back();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/v1/messages");
    EXPECT_EQ(req.header("x-api-key"), "sk-ant-1");
    EXPECT_EQ(req.header("anthropic-version"), "2023-06-01");
    EXPECT_FALSE(req.header("anthropic-beta"));
    EXPECT_EQ(req.header("content-type"), "application/json");
    EXPECT_EQ(req.body, R"({"model":"claude-sonnet-4-5","messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}],"max_tokens":100})");
}

TEST(AnthropicClient, whole_answers_are_normalised_and_errors_keep_status_and_request_id) {
    Fixture f;
    const std::string answer =
        R"({"type":"message","id":"msg_2","role":"assistant","model":"claude-sonnet-4-5","provider_request_id":"from-body",)"
        R"("content":[{"type":"text","text":"See","citations":[{"type":"web_search_result_location","cited_text":"c","url":"u","encrypted_index":"e"}]},)"
        R"({"type":"server_tool_use","id":"srvtoolu_1","name":"web_search","input":{"query":"q"},"citations":null},)"
        R"({"type":"thinking","thinking":"t","signature":"s"},{"type":"redacted_thinking","data":"r"},)"
        R"({"type":"tool_use","id":"toolu_1","name":"grep","input":{"q":1}}],"stop_reason":"end_turn","stop_sequence":null,)"
        R"("usage":{"input_tokens":10,"output_tokens":5,"cache_read_input_tokens":100,"cache_creation_input_tokens":null,"cache_creation":{}}})";
    f.peer.script({json_answer(200, answer, {{"request-id", "req_200"}})});
    kiln_core::CompletionResponse r = run_async(f.model.completion(ask("hi")));
    EXPECT_EQ(r.provider, "anthropic");
    EXPECT_EQ(r.message_id, "msg_2");
    EXPECT_EQ(r.model, "claude-sonnet-4-5");
    EXPECT_EQ(r.provider_request_id, "req_200");
    EXPECT_EQ(r.finish_reason, FinishReason::of(FinishReason::Kind::ToolCalls));
    EXPECT_EQ(r.usage, (kiln_core::Usage{10, 5, 115, 100, 0, 0, 0}));
    ASSERT_EQ(r.choice.size(), 5u);
    EXPECT_EQ(std::get<Text>(r.choice[0]).additional_params->value().dump(),
              R"({"citations":[{"cited_text":"c","encrypted_index":"e","title":null,"type":"web_search_result_location","url":"u"}]})");
    EXPECT_EQ(std::get<Text>(r.choice[1]).additional_params->value().dump(),
              R"({"anthropic_content":{"id":"srvtoolu_1","input":{"query":"q"},"name":"web_search","type":"server_tool_use"}})");
    EXPECT_EQ(std::get<Reasoning>(r.choice[2]), Reasoning::make_with_signature("t", "s"));
    EXPECT_EQ(std::get<Reasoning>(r.choice[3]).content[0].kind, ReasoningContent::Kind::Redacted);
    EXPECT_EQ(std::get<ToolCall>(r.choice[4]).wire_call_id(), "toolu_1");
    EXPECT_EQ(r.raw_response.raw()["provider_request_id"], "req_200");
    EXPECT_EQ(r.raw_response.raw()["usage"].dump(),
              R"({"cache_creation":{"ephemeral_1h_input_tokens":0,"ephemeral_5m_input_tokens":0},"cache_creation_input_tokens":null,)"
              R"("cache_read_input_tokens":100,"input_tokens":10,"output_tokens":5})");

    // The next turn sends the preserved block and the citations back unchanged.
    auto next = ask("and?");
    next.chat_history.insert(next.chat_history.begin(), kiln_core::Message(AssistantMessage{std::nullopt, r.choice}));
    run_async(f.model.completion(next));
    const njson sent = f.last_body()["messages"][0]["content"];
    EXPECT_EQ(sent[0].dump(), R"({"citations":[{"cited_text":"c","encrypted_index":"e","title":null,"type":"web_search_result_location","url":"u"}],"text":"See","type":"text"})");
    EXPECT_EQ(sent[1].dump(), R"({"id":"srvtoolu_1","input":{"query":"q"},"name":"web_search","type":"server_tool_use"})");
    EXPECT_EQ(sent[4].dump(), R"({"id":"toolu_1","input":{"q":1},"name":"grep","type":"tool_use"})");

    struct Empty {
        const char* stop;
        bool ok;
    };
    for (const Empty& e : {Empty{R"("end_turn","stop_sequence":null)", true}, Empty{R"("stop_sequence","stop_sequence":null)", false},
                           Empty{R"("stop_sequence","stop_sequence":"###")", true}, Empty{R"("max_tokens","stop_sequence":null)", false}}) {
        f.peer.script({json_answer(200, std::string(R"({"type":"message","id":"","role":"assistant","model":"m","content":[],"stop_reason":)") +
                                            e.stop + R"(,"usage":{"input_tokens":1,"output_tokens":0}})")});
        if (e.ok) {
            auto empty = run_async(f.model.completion(ask("x")));
            EXPECT_TRUE(empty.choice.empty());
            EXPECT_FALSE(empty.message_id);
        } else {
            EXPECT_EQ(std::string(completion_error(f.model, ask("x")).what()),
                      "ResponseError: Response contained no message or tool call (empty)");
        }
    }

    {
        test::LogCapture logs;
        f.peer.script({json_answer(200, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})", {{"request-id", "req_e"}})});
        CompletionError e = completion_error(f.model, ask("x"));
        ASSERT_EQ(e.kind(), CompletionError::Kind::ProviderResponse);
        EXPECT_EQ(e.provider_response_error()->status, 200);
        EXPECT_EQ(e.provider_response_error()->provider_request_id, "req_e");
        bool warned = false;
        for (const auto& l : logs.lines()) warned = warned || l.starts_with("provider returned an error response");
        EXPECT_TRUE(warned);
    }
    for (int status : {500, 529}) {
        const std::string body = R"({"type":"error","error":{"type":"overloaded_error","message":"busy"}})";
        f.peer.script({json_answer(status, body, {{"request-id", "req_" + std::to_string(status)}})});
        CompletionError e = completion_error(f.model, ask("x"));
        ASSERT_EQ(e.kind(), CompletionError::Kind::ProviderResponse) << e.what();
        EXPECT_EQ(e.provider_response_error()->status, status);
        EXPECT_EQ(e.provider_response_error()->body, body);
        EXPECT_EQ(e.provider_response_error()->provider_request_id, "req_" + std::to_string(status));
        ASSERT_TRUE(e.provider_response_error()->headers);
    }
    f.peer.script({json_answer(500, "oops")});
    EXPECT_FALSE(completion_error(f.model, ask("x")).provider_response_error()->provider_request_id);

    struct Bad {
        const char* body;
        const char* error;
    };
    for (const Bad& b : {Bad{R"({"id":"x"})", "JsonError: missing field `type`"},
                         Bad{R"({"type":"reply"})", "JsonError: unknown variant `reply`, expected `message` or `error`"},
                         Bad{R"({"type":"message","id":"x","role":"assistant","model":"m","content":[]})", "JsonError: missing field `usage`"},
                         Bad{R"({"type":"message","id":"x","role":"a","model":"m","content":[{"type":"image","source":{"type":"url","url":"u"}}],"usage":{"input_tokens":1,"output_tokens":1}})",
                             "RequestError: Message conversion error: Content did not contain a message, tool call, or reasoning"}}) {
        f.peer.script({json_answer(200, b.body)});
        EXPECT_EQ(std::string(completion_error(f.model, ask("x")).what()), b.error) << b.body;
    }

    // Bad input is refused before anything is sent.
    const std::size_t sent_before = f.peer.requests().size();
    auto bad = ask("x");
    bad.additional_params = Value(nlohmann::json("string"));
    EXPECT_EQ(completion_error(f.model, bad).kind(), CompletionError::Kind::JsonError);
    EXPECT_EQ(f.peer.requests().size(), sent_before);
}

struct Streamed {
    std::vector<std::string> items;
    std::vector<AssistantContent> choice;
    std::optional<StreamFinal> final;
};

Streamed stream_all(GenericCompletionModel& m, kiln_core::CompletionRequest r) {
    return run_async([&]() -> asio::awaitable<Streamed> {
        Streamed out;
        auto s = co_await m.stream(std::move(r));
        while (auto item = co_await s->next()) {
            if (auto* e = std::get_if<CompletionError>(&*item)) {
                out.items.push_back(std::string("error ") + e->what());
                continue;
            }
            const auto& c = std::get<StreamedAssistantContent>(*item);
            if (auto* t = std::get_if<Text>(&c)) out.items.push_back("text " + t->text);
            else if (std::holds_alternative<streamed::ToolCall>(c)) out.items.push_back("call");
            else if (std::holds_alternative<streamed::Reasoning>(c)) out.items.push_back("reasoning");
            else if (std::holds_alternative<StreamFinal>(c)) out.items.push_back("final");
        }
        out.choice = s->choice;
        out.final = s->response;
        co_return out;
    }());
}

TEST(AnthropicClient, streamed_answers_assemble_and_carry_the_request_id) {
    Fixture f;
    auto with_tools = ask("weather?");
    with_tools.tools.push_back(kiln_core::ToolDefinition{"get_weather", "d", Value(njson{{"type", "object"}})});
    f.peer.script({events(kToolUse)});
    Streamed s = stream_all(f.model, with_tools);
    EXPECT_EQ(s.items, (std::vector<std::string>{"text Checking.", "call", "final"}));
    const njson body = f.last_body();
    EXPECT_EQ(body["stream"], true);
    EXPECT_EQ(body["tool_choice"].dump(), R"({"type":"auto"})");
    EXPECT_EQ(f.peer.requests().back().header("accept"), "text/event-stream");
    ASSERT_EQ(s.choice.size(), 2u);
    const ToolCall& call = std::get<ToolCall>(s.choice[1]);
    EXPECT_EQ(call.wire_call_id(), "toolu_01");
    EXPECT_EQ(call.function.arguments.dump(), R"({"city":"Paris"})");
    ASSERT_TRUE(s.final);
    EXPECT_EQ(s.final->provider_request_id, "req_stream_1");
    EXPECT_EQ(s.final->raw.raw()["provider_request_id"], "req_stream_1");

    f.peer.script({events(kThinking)});
    s = stream_all(f.model, ask("q"));
    ASSERT_EQ(s.choice.size(), 3u);
    EXPECT_EQ(std::get<Reasoning>(s.choice[0]), Reasoning::make_with_signature("Let me think", "EqAb"));
    EXPECT_EQ(std::get<Reasoning>(s.choice[1]).content[0], ReasoningContent::redacted("EmwKAh"));
    EXPECT_EQ(std::get<Text>(s.choice[2]).text, "42");

    f.peer.script({events(kCitedText)});
    s = stream_all(f.model, ask("q"));
    ASSERT_EQ(s.choice.size(), 1u);
    const Text& cited = std::get<Text>(s.choice[0]);
    EXPECT_EQ(cited.text, "The sky is blue.");
    EXPECT_EQ(cited.additional_params->value().raw()["citations"].size(), 2u);

    f.peer.script({events(kServerTools)});
    s = stream_all(f.model, ask("q"));
    EXPECT_EQ(s.items.size(), 3u);  // the bad server fragments, the text, the final
    EXPECT_EQ(s.items[0].substr(0, 15), "error JsonError");
    // The preserved blocks and the text go back next turn as they came.
    auto next = ask("more");
    next.chat_history.insert(next.chat_history.begin(), kiln_core::Message(AssistantMessage{std::nullopt, s.choice}));
    f.peer.script({events(kCitedText)});
    stream_all(f.model, next);
    const njson sent = f.last_body()["messages"][0]["content"];
    ASSERT_EQ(sent.size(), 4u) << sent.dump();
    EXPECT_EQ(sent[0]["type"], "server_tool_use");
    EXPECT_EQ(sent[1]["type"], "web_search_tool_result");
    EXPECT_EQ(sent[2]["input"].dump(), "{}");
    EXPECT_EQ(sent[3].dump(), R"({"text":"Sunny.","type":"text"})");
    EXPECT_FALSE(f.last_body().contains("tool_choice"));

    f.peer.script({events(kError)});
    s = stream_all(f.model, ask("q"));
    ASSERT_EQ(s.items.size(), 2u);
    EXPECT_EQ(s.items[1].rfind("error ProviderResponseError:", 0), 0u);
    EXPECT_NE(s.items[1].find("(request id: req_stream_1)"), std::string::npos) << s.items[1];

    for (int status : {500, 529}) {
        f.peer.script({json_answer(status, R"({"type":"error","error":{"type":"api_error","message":"x"}})", {{"request-id", "req_s" + std::to_string(status)}})});
        s = stream_all(f.model, ask("q"));
        ASSERT_EQ(s.items.size(), 1u);
        EXPECT_EQ(s.items[0].rfind("error ProviderResponseError: status " + std::to_string(status), 0), 0u) << s.items[0];
        EXPECT_NE(s.items[0].find("req_s" + std::to_string(status)), std::string::npos) << s.items[0];
    }

    // A body that ends before message_delta: no final record, no error. One
    // cut mid-transfer: no final record, the transport error last, not logged.
    test::LogCapture logs;
    f.peer.script({events({kCitedText.begin(), kCitedText.begin() + 5})});
    s = stream_all(f.model, ask("q"));
    EXPECT_FALSE(s.final);
    EXPECT_EQ(s.items, std::vector<std::string>{"text The sky"});
    Transcript cut = events(kCitedText);
    cut.cut_after = 700;
    f.peer.script({cut});
    s = stream_all(f.model, ask("q"));
    EXPECT_FALSE(s.final);
    ASSERT_FALSE(s.items.empty());
    EXPECT_EQ(s.items.back().rfind("error ProviderError:", 0), 0u) << s.items.back();
    for (const auto& l : logs.lines()) EXPECT_EQ(l.find("SSE"), std::string::npos) << l;
}

// The call's span gets the response id, the model and the usage, streamed or not.
TEST(AnthropicClient, the_call_span_records_the_response_and_usage) {
    auto recorder = std::make_shared<telemetry::InMemoryRecorder>();
    telemetry::set_recorder(recorder);
    log::set_filter("kiln::completions", log::Level::Info);
    auto recorded = [&](const std::string& field) {
        std::vector<std::string> out;
        for (const auto& r : recorder->records()) {
            if (r.field != field) continue;
            if (const auto* t = std::get_if<std::string>(&r.value)) out.push_back(*t);
            if (const auto* n = std::get_if<std::uint64_t>(&r.value)) out.push_back(std::to_string(*n));
        }
        return out;
    };
    Fixture f;
    f.peer.script({events(kCitedText)});
    stream_all(f.model, ask("q"));
    EXPECT_EQ(recorded("gen_ai.response.id"), std::vector<std::string>{"msg_01"});
    EXPECT_EQ(recorded("gen_ai.response.model"), std::vector<std::string>{"claude-sonnet-4-5"});
    EXPECT_EQ(recorded("gen_ai.usage.input_tokens"), std::vector<std::string>{"25"});
    EXPECT_EQ(recorded("gen_ai.usage.cache_read.input_tokens"), std::vector<std::string>{"100"});
    EXPECT_EQ(recorded("gen_ai.provider.name"), std::vector<std::string>{"anthropic"});
    f.peer.script({json_answer(200, R"({"type":"message","id":"msg_9","role":"assistant","model":"claude-x","content":[{"type":"text","text":"ok"}],"stop_reason":"end_turn","usage":{"input_tokens":3,"output_tokens":1}})")});
    run_async(f.model.completion(ask("hi")));
    EXPECT_EQ(recorded("gen_ai.response.id").back(), "msg_9");
    EXPECT_EQ(recorded("gen_ai.usage.output_tokens").back(), "1");
    telemetry::set_recorder(nullptr);
    log::clear_filters();
}

// The vendor's own client reads the same transcripts: text, thinking,
// signatures, tool arguments and the stop reason must agree with ours.
TEST(AnthropicClient, the_vendor_client_reads_the_transcripts_as_we_do) {
    if (!test::oracle_available()) GTEST_SKIP() << "node or the npm vendor clients are missing (npm install in tests/peers)";
    struct Case {
        const std::vector<std::string>* transcript;
        const char* stop;
        const char* dropped;  // text we drop on purpose: it arrived inside a tool-use block
    };
    for (const Case& c : {Case{&kCitedText, "end_turn", ""}, Case{&kToolUse, "tool_use", "dropped"},
                          Case{&kThinking, "end_turn", ""}}) {
        Fixture f;
        f.peer.script({events(*c.transcript)});
        const njson theirs = test::oracle("anthropic-stream", f.peer.url());
        Streamed ours = stream_all(f.model, ask("q"));
        std::string text, thinking, signature, args;
        std::size_t citations = 0;
        for (const auto& part : ours.choice) {
            if (const auto* t = std::get_if<Text>(&part)) {
                text += t->text;
                if (t->additional_params && t->additional_params->value().raw().contains("citations")) {
                    citations += t->additional_params->value().raw()["citations"].size();
                }
            } else if (const auto* r = std::get_if<Reasoning>(&part)) {
                for (const auto& item : r->content) {
                    if (item.kind == ReasoningContent::Kind::Text) thinking += item.text;
                    signature += item.signature.value_or("");
                }
            } else if (const auto* call = std::get_if<ToolCall>(&part)) {
                args += call->function.arguments.dump();
            }
        }
        EXPECT_EQ(theirs["text"], text + c.dropped) << theirs.dump();
        EXPECT_EQ(theirs["thinking"], thinking);
        EXPECT_EQ(theirs["signature"], signature);
        EXPECT_EQ(theirs["citations"], citations);
        EXPECT_EQ(theirs["stop"], c.stop);
        ASSERT_TRUE(ours.final);
        EXPECT_EQ(ours.final->finish_reason, map_finish_reason(c.stop));
        std::string joined;
        for (auto& [index, json] : theirs["tool_json"].items()) joined += njson::parse(json.get<std::string>()).dump();
        EXPECT_EQ(joined, args);
    }
    Fixture f;
    f.peer.script({events(kError)});
    const njson theirs = test::oracle("anthropic-stream", f.peer.url());
    EXPECT_NE(theirs.value("error", "").find("Overloaded"), std::string::npos) << theirs.dump();
}

}  // namespace
}  // namespace velmora::kiln_core::providers::anthropic
