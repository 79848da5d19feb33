// The chat-completions model over the scripted model peer: bodies as the
// peer recorded them, answers, errors and request ids, streamed and not.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kiln/core/providers/openai/model.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "support/model_peer.hpp"

namespace velmora::kiln_core::providers::openai {
namespace openai_model_test {

using njson = nlohmann::json;
using test::ModelPeer;
using test::run_async;
using test::Transcript;

// Runs the chat-completions model against a scripted peer that answers with queued transcripts and
// records what it was sent, so a test can check both directions of a call. The client is built
// from the peer's url, so the peer has to be declared before it. A test scripts an answer, drives
// the model through run_async and then reads the recorded request. Two helpers flatten outcomes
// for comparison: completion_error turns a thrown error into a value, and stream_items turns a
// stream into short tagged strings.
struct Fixture {
    ModelPeer peer;
    Client client = ClientBuilder(peer.url(), ApiKey::bearer("sk-1")).build();
    GenericCompletionModel model(std::string name, Flavour f = Flavour::openai()) {
        return GenericCompletionModel(client, std::move(name), std::move(f));
    }
    // Needs at least one recorded request, since back() on an empty list is undefined. Each call
    // parses again and reads the newest request.
    njson last_body() const { return njson::parse(peer.requests().back().body); }
};

// Starts from the OpenAI flavour and changes three fields, so any difference between the two
// flavours in a test comes from these alone.
Flavour without_request_ids() {
    Flavour f = Flavour::openai();
    f.provider_name = "deepseek";
    f.request_id_header.reset();
    f.requires_modern_output_cap = nullptr;
    return f;
}

kiln_core::CompletionRequest ask(std::string text) {
    kiln_core::CompletionRequest r;
    r.preamble = "P";
    r.chat_history.push_back(kiln_core::Message::user(text));
    r.max_tokens = 100;
    return r;
}

// The content type is added after the caller's headers, and the whole body goes out as one piece.
Transcript json_answer(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    Transcript t;
    t.status = status;
    t.headers = std::move(headers);
    t.headers.emplace_back("content-type", "application/json");
    t.framing = Transcript::Framing::Length;
    t.pieces.push_back({std::move(body), 0});
    return t;
}

// A call that succeeds comes back as an error reading "no error", so callers can check the kind
// without first testing for an empty result. Exceptions of other types are not caught here.
CompletionError completion_error(GenericCompletionModel& m, kiln_core::CompletionRequest r) {
    // The coroutine reaches m and r through the lambda's references. That holds because run_async
    // hands back the finished result before the lambda and the parameters go away.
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

TEST(OpenAIModel, completion_sends_the_body_and_normalises_the_answer) {
    Fixture f;
    // This single transcript also answers the second completion further down, which scripts
    // nothing new.
    f.peer.script({Transcript::load("openai_chat_completion.json")});
    auto m = f.model("o3-mini");
    auto r = run_async(m.completion(ask("hi")));
    const auto req = f.peer.requests().back();
    EXPECT_EQ(req.target, "/chat/completions");
    EXPECT_EQ(req.header("content-type"), "application/json");
    // The comparison is on exact text, so it also fixes the key order. The preamble is written as
    // an array of parts and the lone user text as a plain string, and for o3-mini the cap of 100
    // goes under max_completion_tokens.
    EXPECT_EQ(req.body, R"({"max_completion_tokens":100,"messages":[{"content":[{"text":"P","type":"text"}],"role":"system"},)"
                        R"({"content":"hi","role":"user"}],"model":"o3-mini"})");
    ASSERT_EQ(r.choice.size(), 1u);
    EXPECT_EQ(std::get<Text>(r.choice[0]).text, "Hello there");
    EXPECT_EQ(r.provider_request_id, "req_a1b2c3");
    EXPECT_EQ(r.response_id, "chatcmpl-9xKq8VvE1bQ");
    EXPECT_EQ(r.usage.output_tokens, 2u);
    EXPECT_EQ(r.raw_response.raw()["system_fingerprint"], "fp_0ba0d124f1");

    auto plain = f.model("gpt-4o", without_request_ids());
    run_async(plain.completion(ask("hi")));
    EXPECT_EQ(f.last_body()["max_tokens"], 100);
    EXPECT_FALSE(f.last_body().contains("max_completion_tokens"));
}

TEST(OpenAIModel, error_answers_by_flavour) {
    Fixture f;
    auto openai = f.model("gpt-4o");
    auto deepseek = f.model("deepseek-chat", without_request_ids());

    f.peer.script({Transcript::load("openai_rate_limited.json")});
    CompletionError limited = completion_error(openai, ask("x"));
    ASSERT_EQ(limited.kind(), CompletionError::Kind::ProviderResponse);
    // The assertion above ends the test first if the error holds no provider response to
    // dereference.
    const auto& p = *limited.provider_response_error();
    EXPECT_EQ(p.status, 429);
    EXPECT_EQ(p.provider_request_id, "req_429e");
    ASSERT_TRUE(p.headers);
    EXPECT_EQ(p.headers->get("retry-after"), "2");
    EXPECT_NE(p.body.find("rate_limit_exceeded"), std::string::npos);

    // Nothing new is scripted, so the same 429 is answered again. With no request-id header in the
    // flavour it surfaces as an HTTP error instead of a provider response.
    CompletionError http = completion_error(deepseek, ask("x"));
    ASSERT_EQ(http.kind(), CompletionError::Kind::HttpError);
    EXPECT_EQ(http.http_error()->kind(), http_client::Error::Kind::InvalidStatusCodeWithDetails);
    EXPECT_EQ(http.http_error()->status(), 429);

    {
        test::LogCapture logs;
        // An error object in the body makes the call fail even with status 200. The error keeps
        // the 200 and the raw body, while the log line holds just the inner error object.
        f.peer.script({json_answer(200, R"({"error":{"message":"quota gone"}})", {{"x-request-id", "req_env"}})});
        CompletionError envelope = completion_error(openai, ask("x"));
        ASSERT_EQ(envelope.kind(), CompletionError::Kind::ProviderResponse);
        EXPECT_EQ(envelope.provider_response_error()->status, 200);
        EXPECT_EQ(envelope.provider_response_error()->body, R"({"error":{"message":"quota gone"}})");
        EXPECT_EQ(envelope.provider_response_error()->provider_request_id, "req_env");
        EXPECT_EQ(logs.count(R"(provider returned an error response message={"message":"quota gone"})"), 1u);
    }
    {
        test::LogCapture logs;
        f.peer.script({json_answer(200, "not json")});
        CompletionError bad = completion_error(openai, ask("x"));
        EXPECT_EQ(bad.kind(), CompletionError::Kind::JsonError);
        bool logged = false;
        // Only the start of the line is compared, which leaves the detail after it free to change.
        for (const auto& l : logs.lines()) logged = logged || l.starts_with("failed to deserialize OpenAI Chat Completions completion response");
        EXPECT_TRUE(logged);
    }
    // A request id with a byte outside printable ASCII is not taken.
    f.peer.script({json_answer(200, R"({"id":"x","model":"m","choices":[{"message":{"role":"assistant","content":"a"},"finish_reason":"stop"}]})",
                               {{"x-request-id", "req\x7f"}})});
    // The byte 0x7f lies just past 0x7e, the last printable character. The completion itself still
    // succeeds; only the id is left empty.
    EXPECT_FALSE(run_async(openai.completion(ask("x"))).provider_request_id);
    EXPECT_EQ(completion_error(openai, kiln_core::CompletionRequest{}).kind(), CompletionError::Kind::RequestError);
}

// Errors are recorded and reading goes on until next() yields nothing. Content other than text and
// the final item adds no entry, and the final item is also copied out when the caller passes a
// place for it.
std::vector<std::string> stream_items(GenericCompletionModel& m, kiln_core::CompletionRequest r, std::optional<StreamFinal>* final = nullptr) {
    return run_async([&]() -> asio::awaitable<std::vector<std::string>> {
        auto s = co_await m.stream(std::move(r));
        std::vector<std::string> out;
        while (auto item = co_await s->next()) {
            if (auto* e = std::get_if<CompletionError>(&*item)) {
                out.push_back(std::string("error:") + e->what());
                continue;
            }
            const auto& c = std::get<StreamedAssistantContent>(*item);
            if (auto* t = std::get_if<Text>(&c)) out.push_back("text:" + t->text);
            if (auto* fin = std::get_if<StreamFinal>(&c)) {
                out.push_back("final");
                if (final) *final = *fin;
            }
        }
        co_return out;
    }());
}

TEST(OpenAIModel, streams_ask_for_usage_and_carry_the_request_id) {
    Fixture f;
    f.peer.script({Transcript::load("openai_chat_stream.json")});
    auto m = f.model("gpt-4o");
    std::optional<StreamFinal> final;
    EXPECT_EQ(stream_items(m, ask("hi"), &final), (std::vector<std::string>{"text:Hel", "text:lo", "text: there", "final"}));
    const njson body = f.last_body();
    EXPECT_EQ(body["stream"], true);
    EXPECT_EQ(body["stream_options"].dump(), R"({"include_usage":true})");
    ASSERT_TRUE(final);
    EXPECT_EQ(final->provider_request_id, "req_7f3c1a9e2b");
    EXPECT_EQ(final->usage.input_tokens, 12u);
    EXPECT_EQ(final->finish_reason, FinishReason::of(FinishReason::Kind::Stop));
    // The id is expected in the raw JSON of the final item as well as in the typed field.
    EXPECT_EQ(final->raw.raw()["provider_request_id"], "req_7f3c1a9e2b");

    // A stream_options value given by the caller replaces the default include_usage of true, and
    // an explicit null counts as given.
    for (const auto& [extra, kept] : std::vector<std::pair<const char*, const char*>>{
             {R"({"stream_options":{"include_usage":false}})", R"({"include_usage":false})"},
             {R"({"stream_options":null})", "null"}}) {
        auto r = ask("hi");
        r.additional_params = Value::parse(extra);
        // The items are ignored here because only the recorded body matters.
        stream_items(m, r);
        EXPECT_EQ(f.last_body()["stream_options"].dump(), kept);
    }

    f.peer.script({Transcript::load("openai_server_error.json")});
    // A failed stream does not throw from m.stream, which would escape stream_items; the failure
    // arrives as the one item of the stream.
    auto failed = stream_items(m, ask("hi"));
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].rfind("error:ProviderResponse", 0), 0u) << failed[0];
    EXPECT_NE(failed[0].find("req_500e"), std::string::npos) << failed[0];
}

}  // namespace
}  // namespace velmora::kiln_core::providers::openai
