// The DeepSeek and Moonshot flavours: body edits, usage, answers and streams
// over the scripted model peer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kiln/core/providers/openai/model.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "support/model_peer.hpp"

namespace velmora::kiln_core::providers::openai {
namespace flavours_test {

using njson = nlohmann::json;
using test::ModelPeer;
using test::run_async;
using test::Transcript;

// Part arrays of plain text become one string: user parts "a" and "b" join with a newline,
// assistant text and refusal parts join with nothing to "ab", and an empty array becomes "". One
// image part keeps the array. A tool call without an index takes its position (0 here) while a
// given index of 2 stays. A required or named-function tool_choice turns to null unless thinking
// is disabled, in whatever letter case; "auto" stays, and a body that is no object is left alone.
TEST(DeepSeekFlavour, body_edits) {
    // The comparison is on the exact dump, so expected texts need their object keys in
    // alphabetical order, whatever the order of the input.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {R"({"messages":[{"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}]})",
         R"({"messages":[{"content":"a\nb","role":"user"}]})"},
        {R"({"messages":[{"role":"assistant","content":[{"type":"text","text":"a"},{"type":"refusal","refusal":"b"}]}]})",
         R"({"messages":[{"content":"ab","role":"assistant"}]})"},
        {R"({"messages":[{"role":"user","content":[{"type":"text","text":"a"},{"type":"image_url","image_url":{"url":"u"}}]}]})",
         R"({"messages":[{"content":[{"text":"a","type":"text"},{"image_url":{"url":"u"},"type":"image_url"}],"role":"user"}]})"},
        {R"({"messages":[{"role":"user","content":[]}]})", R"({"messages":[{"content":"","role":"user"}]})"},
        {R"({"messages":[{"role":"assistant","tool_calls":[{"id":"a"},{"id":"b","index":2}]},{"role":"tool"}]})",
         R"({"messages":[{"content":"","role":"assistant","tool_calls":[{"id":"a","index":0},{"id":"b","index":2}]},{"role":"tool"}]})"},
        {R"({"tool_choice":"required"})", R"({"tool_choice":null})"},
        {R"({"tool_choice":"required","thinking":{"type":"DISABLED"}})", R"({"thinking":{"type":"DISABLED"},"tool_choice":"required"})"},
        {R"({"tool_choice":{"type":"function","function":{"name":"x"}},"thinking":{"type":"enabled"}})",
         R"({"thinking":{"type":"enabled"},"tool_choice":null})"},
        {R"({"tool_choice":"auto"})", R"({"tool_choice":"auto"})"},
        {"[1]", "[1]"},
    };
    for (const auto& c : cases) {
        Value v = Value::parse(c.in);
        deepseek_finalize_request_body(v);
        EXPECT_EQ(v.dump(), c.out) << c.in;
    }
    // When both counts of cached tokens are present, the one inside prompt_tokens_details wins (3
    // over 7). An empty details object does not count as zero: the read falls back to
    // prompt_cache_hit_tokens and gives 7.
    const std::pair<const char*, std::uint64_t> usage[] = {
        {R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,"prompt_cache_hit_tokens":7})", 7},
        {R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,"prompt_cache_hit_tokens":7,"prompt_tokens_details":{"cached_tokens":3}})", 3},
        {R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,"prompt_cache_hit_tokens":7,"prompt_tokens_details":{}})", 7},
    };
    for (const auto& [u, cached] : usage) {
        const auto n = deepseek_usage_to_neutral(Value::parse(u));
        EXPECT_EQ(n.cache_read_input_tokens, cached) << u;
        EXPECT_EQ(n.output_tokens, 5u);
    }
}

TEST(DeepSeekFlavour, answers_streams_and_errors_over_the_peer) {
    ModelPeer peer;
    Client client = ClientBuilder(peer.url(), ApiKey::bearer("sk-1")).build();
    GenericCompletionModel m(client, "deepseek-reasoner", Flavour::deepseek());
    kiln_core::CompletionRequest r;
    // The request carries both a schema and a required tool choice, without a thinking setting, so
    // one call exercises the dropped schema and the nulled tool_choice checked below.
    r.chat_history.push_back(kiln_core::Message::user("weather?"));
    r.max_tokens = 10;
    r.output_schema = Value::parse(R"({"type":"object"})");
    r.tools.push_back(kiln_core::ToolDefinition{"get_weather", "d", Value::parse(R"({"type":"object"})")});
    r.tool_choice = kiln_core::ToolChoice{kiln_core::ToolChoice::Kind::Required, {}};

    peer.script({Transcript::load("deepseek_chat_stream.json")});
    test::LogCapture logs;
    // The coroutine uses the captures of a temporary lambda, which lives until the end of this
    // full expression. That is long enough because run_async hands back the finished result within
    // it.
    auto got = run_async([&]() -> asio::awaitable<std::vector<std::string>> {
        auto s = co_await m.stream(r);
        std::vector<std::string> out;
        while (auto item = co_await s->next()) {
            // An error arrives as an item, not as an exception. It is recorded and reading goes
            // on, so an unexpected error shows up in the compared list at the place where it
            // happened.
            if (auto* e = std::get_if<CompletionError>(&*item)) {
                out.push_back(std::string("error:") + e->what());
                continue;
            }
            const auto& c = std::get<StreamedAssistantContent>(*item);
            if (auto* t = std::get_if<Text>(&c)) out.push_back("text:" + t->text);
            if (auto* d = std::get_if<streamed::ReasoningDelta>(&c)) out.push_back("reasoning:" + d->reasoning);
            if (auto* t = std::get_if<streamed::ToolCall>(&c)) {
                out.push_back("call:" + std::string(t->tool_call.wire_call_id()) + ":" + t->tool_call.function.arguments.dump());
            }
            // The first two numbers come from the neutral usage, the third from the provider's raw
            // record, which shows that a field with no neutral counterpart survives: 16 cached, 5
            // reasoning, 4 missed.
            if (auto* f = std::get_if<StreamFinal>(&c)) {
                out.push_back("final:" + std::to_string(f->usage.cache_read_input_tokens) + ":" +
                              std::to_string(f->usage.reasoning_tokens) + ":" + f->raw.raw()["usage"]["prompt_cache_miss_tokens"].dump());
            }
        }
        co_return out;
    }());
    EXPECT_EQ(got, (std::vector<std::string>{"reasoning:Weather needs ", "reasoning:a lookup.", "text:Checking.",
                                             R"(call:call_0_ds:{"city":"Oslo"})", "final:16:5:4"}));
    const njson body = njson::parse(peer.requests().back().body);
    EXPECT_EQ(body["max_tokens"], 10);
    EXPECT_TRUE(body["tool_choice"].is_null());
    EXPECT_FALSE(body.contains("response_format"));
    EXPECT_EQ(body["stream_options"].dump(), R"({"include_usage":true})");
    // Read the count before the second request below: it carries the same schema while this
    // capture is still alive.
    EXPECT_EQ(logs.count("Structured outputs are not supported by this provider; ignoring output_schema"), 1u);

    // The scripted headers hold nothing but the content type, which is why no provider request id
    // is expected at the end.
    peer.script({Transcript{200,
                            {{"content-type", "application/json"}},
                            Transcript::Framing::Length,
                            {{R"({"id":"d1","model":"deepseek-chat","choices":[{"index":0,"finish_reason":"stop","message":{"role":"assistant","content":"  ","reasoning_content":"r","tool_calls":null}}],"usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5,"prompt_cache_hit_tokens":1}})", 0}}}});
    auto answer = run_async(m.completion(r));
    // Content of two spaces and null tool calls give no parts, so the reasoning is the sole entry.
    // The assertion must stop the test here, since the next line indexes the vector.
    ASSERT_EQ(answer.choice.size(), 1u);
    EXPECT_EQ(std::get<Reasoning>(answer.choice[0]).display_text(), "r");
    EXPECT_EQ(answer.provider, "deepseek");
    EXPECT_EQ(answer.usage.cache_read_input_tokens, 1u);
    EXPECT_FALSE(answer.provider_request_id);
}

TEST(MoonshotFlavour, required_becomes_auto_with_a_steering_message) {
    // This request has the provider's own wire shape and is edited in place by
    // moonshot_prepare_request. The kiln_core request further down is the neutral one that a model
    // accepts.
    CompletionRequest req{"m", {Message::system("s"), UserMessage{{TextPart{"u"}}, std::nullopt}}, {}, ToolChoice{ToolChoice::Mode::Required, {}}, {}, {}, {}};
    {
        test::LogCapture logs;
        moonshot_prepare_request(req);
        EXPECT_EQ(logs.count("Moonshot does not support tool_choice=required; coercing to auto with an additional steering message"), 1u);
    }
    // The steering text goes last, as a user message, after the messages already there. The system
    // content stays an array of parts while the single user text is written as a plain string, and
    // the empty fields are left out of the body.
    EXPECT_EQ(request_body(req, false).dump(),
              R"({"messages":[{"content":[{"text":"s","type":"text"}],"role":"system"},{"content":"u","role":"user"},)"
              R"({"content":"Please select a tool to handle the current issue.","role":"user"}],"model":"m","tool_choice":"auto"})");
    req.tool_choice = ToolChoice{ToolChoice::Mode::Function, "f"};
    try {
        moonshot_prepare_request(req);
        // Reached when nothing was thrown; without it a missing error would pass unnoticed.
        ADD_FAILURE();
    } catch (const CompletionError& e) {
        EXPECT_EQ(e.kind(), CompletionError::Kind::ProviderError);
        EXPECT_EQ(e.payload_text(), "Moonshot does not support forcing a specific tool");
    }
    // System, user and steering message from the first call make three, so the refused call added
    // none.
    EXPECT_EQ(req.messages.size(), 3u);

    ModelPeer peer;
    peer.script({Transcript::load("moonshot_chat_stream.json")});
    Client client = ClientBuilder(peer.url(), ApiKey::bearer("sk-1")).build();
    GenericCompletionModel m(client, "moonshot-v1-8k", Flavour::moonshot());
    kiln_core::CompletionRequest r;
    r.chat_history.push_back(kiln_core::Message::user("hi"));
    // A tool without a tool_choice: nothing is coerced, so the body sent must hold just the one
    // user message and no steering text.
    r.tools.push_back(kiln_core::ToolDefinition{"t", "d", Value::parse("{}")});
    auto final = run_async([&]() -> asio::awaitable<std::optional<StreamFinal>> {
        auto s = co_await m.stream(r);
        std::optional<StreamFinal> f;
        while (auto item = co_await s->next()) {
            if (auto* c = std::get_if<StreamedAssistantContent>(&*item)) {
                // Other items are skipped here, so a stream that brings no final record leaves f
                // empty and fails the assertion below before it is dereferenced.
                if (auto* x = std::get_if<StreamFinal>(c)) f = *x;
            }
        }
        co_return f;
    }());
    ASSERT_TRUE(final);
    EXPECT_EQ(final->provider, "moonshot");
    EXPECT_EQ(final->usage.total_tokens, 6u);
    EXPECT_EQ(njson::parse(peer.requests().back().body)["messages"].size(), 1u);
}

}  // namespace
}  // namespace velmora::kiln_core::providers::openai
