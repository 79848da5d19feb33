// Chat-completions answers: stream frames and bodies as read, their
// normalisation, usage, and error events inside streams.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kiln/core/providers/openai/response.hpp"
#include "kiln/core/telemetry/log.hpp"
#include "support/log_capture.hpp"

namespace velmora::kiln_core::providers {
namespace openai_response_test {

namespace oa = openai;
using Chunk = oa::StreamingCompletionChunk<oa::Usage>;

// Returns the reader's own message for a frame that cannot be read, or the empty string when the
// read succeeds. Since the tests search the result for a non-empty message, a frame wrongly
// accepted shows up as a failed search. Only DecodeError is caught; another exception type would
// escape and fail the test.
std::string read_error(std::string_view frame) {
    try {
        oa::read_chunk<oa::Usage>(frame);
    } catch (const json::DecodeError& e) {
        return e.bare();
    }
    return "";
}

TEST(OpenAIChunk, bad_frames_fail_with_the_readers_message) {
    // Each row pairs a frame with a part of the expected message. The rows run from broken JSON,
    // through a repeated key and a wrong top-level type, to faults nested inside one choice.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"choices": [)", "EOF while parsing a list"},
        {R"({"choices":[],"choices":[]})", "duplicate field `choices`"},
        {"[1,2]", "invalid type: sequence, expected struct StreamingCompletionChunk"},
        {R"({"object": 7})", "missing field `choices`"},
        {R"({"choices":[{"delta":{},"logprobs":[1]}]})", "`additional_params` must be a JSON object (or null)"},
        {R"({"choices":[{"delta":{},"finish_reason":3}]})", "data did not match any variant of untagged enum FinishReason"},
        {R"({"choices":[{"delta":null}]})", "invalid type: null, expected struct StreamingDelta"},
    };
    for (const auto& [frame, message] : cases) {
        const std::string got = read_error(frame);
        // The match is by substring, so the reader may put more text around the message without
        // breaking this test.
        EXPECT_NE(got.find(message), std::string::npos) << frame << " -> " << got;
    }
}

TEST(OpenAIChunk, deltas_read_by_the_content_and_argument_rules) {
    // One frame holds four choices, so that each choice can show a different shape of content,
    // tool calls, finish reason and logprobs. The checks below address them by position in the
    // array, not by their own index member.
    Chunk c = oa::read_chunk<oa::Usage>(
        R"({"id":"r1","object":"chat.completion.chunk","provider":"p","choices":[)"
        R"({"delta":{"role":"assistant","content":""},"logprobs":{}},)"
        R"({"delta":{"content":[{"type":"text","text":"a"},{"type":"image_url"},{"type":"text","text":"b"}]},"finish_reason":"end_turn"},)"
        R"({"delta":{"content":[{"type":"image_url"}],"tool_calls":[{"index":1,"function":{"arguments":"{\"ci"}},{"function":{"arguments":{"n":1}}},{"function":null}]},"finish_reason":"length","index":2},)"
        R"({"delta":{"content":7,"tool_calls":null},"logprobs":{"x":1}}],"usage":null})");
    EXPECT_EQ(c.id, "r1");
    EXPECT_FALSE(c.usage);
    // Of the five top-level keys, id, choices and usage are read into members, which leaves object
    // and provider for extra.
    ASSERT_EQ(c.extra.size(), 2u);
    EXPECT_EQ(c.extra.at("provider").dump(), R"("p")");
    ASSERT_EQ(c.choices.size(), 4u);
    // Empty content stays a present, empty string. It must not turn into an absent one, which is
    // what choices 2 and 3 show.
    EXPECT_EQ(c.choices[0].delta.content, "");
    // An empty logprobs object counts as none, while the filled one in the last choice is kept.
    EXPECT_FALSE(c.choices[0].logprobs);
    // Content given as an array is joined from its text parts in order, and the image part between
    // them is skipped: "a" and "b" give "ab".
    EXPECT_EQ(c.choices[1].delta.content, "ab");
    // A finish reason outside the known names does not fail the frame; its text is carried along
    // unchanged under Kind::Other.
    EXPECT_EQ(c.choices[1].finish_reason, (oa::StreamedFinishReason{oa::StreamedFinishReason::Kind::Other, "end_turn"}));
    const auto& d = c.choices[2].delta;
    // An array without a text part reads as no content at all, not as an empty string.
    EXPECT_FALSE(d.content);
    ASSERT_EQ(d.tool_calls.size(), 3u);
    EXPECT_EQ(d.tool_calls[0].index, 1u);
    EXPECT_FALSE(d.tool_calls[0].id);
    EXPECT_FALSE(d.tool_calls[0].function.name);
    // Streamed arguments come in pieces, so this fragment is kept as raw text although it is not
    // complete JSON.
    EXPECT_EQ(d.tool_calls[0].function.arguments, "{\"ci");
    // The second call has no index member and falls back to 0; the first keeps its explicit 1.
    EXPECT_EQ(d.tool_calls[1].index, 0u);
    // Arguments sent as an object instead of a string are written back to compact JSON text, so
    // later code handles one form only.
    EXPECT_EQ(d.tool_calls[1].function.arguments, R"({"n":1})");
    // A null function reads as one without a name or arguments instead of failing the frame.
    EXPECT_FALSE(d.tool_calls[2].function.arguments);
    EXPECT_EQ(c.choices[2].index, 2u);
    // Content of an unexpected type, here the number 7, is ignored rather than refused, and null
    // tool_calls become an empty list.
    EXPECT_FALSE(c.choices[3].delta.content);
    EXPECT_TRUE(c.choices[3].delta.tool_calls.empty());
    EXPECT_EQ(c.choices[3].logprobs->dump(), R"({"x":1})");

    Chunk usage = oa::read_chunk<oa::Usage>(
        R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5,"prompt_tokens_details":{}}})");
    ASSERT_TRUE(usage.usage);
    // The details object is present but empty: the member exists, and its missing count reads as
    // 0.
    EXPECT_EQ(usage.usage->prompt_tokens_details->cached_tokens, 0u);
}

TEST(OpenAIBody, bodies_read_as_records_or_as_the_error_envelope) {
    // The smallest accepted body: id, model and choices are given, and the checks below show what
    // the missing members become.
    auto min = oa::read_api_response(R"({"id":"x","model":"m","choices":[]})");
    ASSERT_TRUE(min.ok());
    const auto& r = std::get<oa::CompletionResponse>(min.value);
    EXPECT_EQ(r.object, "");
    EXPECT_EQ(r.created, 0u);
    EXPECT_FALSE(r.usage);
    // Writing the record back spells out the defaults, with null for absent optional members. The
    // keys stand in alphabetical order, which this exact comparison relies on.
    EXPECT_EQ(oa::to_value(r).dump(), R"({"choices":[],"created":0,"id":"x","model":"m","object":"","system_fingerprint":null,"usage":null})");

    auto err = oa::read_api_response(R"({"error":{"message":"bad key","type":"auth"}})");
    ASSERT_FALSE(err.ok());
    // An error object is returned as its compact JSON text, whereas a body with only a top-level
    // message yields that message alone.
    EXPECT_EQ(std::get<std::string>(err.value), R"({"message":"bad key","type":"auth"})");
    EXPECT_EQ(std::get<std::string>(oa::read_api_response(R"({"message":"m2"})").value), "m2");

    // A body that is not a JSON object, or not JSON at all, throws. Only a readable object can
    // come back as the error alternative.
    EXPECT_THROW(oa::read_api_response("[1]"), json::DecodeError);
    EXPECT_THROW(oa::read_api_response("not json"), json::DecodeError);

    auto choice = oa::read_api_response(
        R"({"id":"x","model":"m","choices":[{"message":{"role":"model","reasoning":"r","content":null,"tool_calls":null},"finish_reason":null}]})");
    ASSERT_TRUE(choice.ok());
    // This choice leans on the lenient rules: role "model" is taken as an assistant message, a
    // null finish_reason becomes the empty string, a missing index becomes 0, and the text under
    // "reasoning" lands in reasoning_content.
    const auto& c = std::get<oa::CompletionResponse>(choice.value).choices.at(0);
    EXPECT_EQ(c.index, 0u);
    EXPECT_EQ(c.finish_reason, "");
    EXPECT_EQ(std::get<oa::AssistantMessage>(c.message).reasoning_content, "r");

    EXPECT_TRUE(std::holds_alternative<oa::SystemMessage>(oa::read_message(Value::parse(R"({"role":"developer","content":"s"})"))));
    try {
        oa::read_message(Value::parse(R"({"role":"robot","content":"s"})"));
        // Reached only if the unknown role was accepted. Without it, a reader that stopped
        // throwing would let the test pass.
        ADD_FAILURE();
    } catch (const json::DecodeError& e) {
        EXPECT_EQ(e.bare(), "unknown variant `robot`, expected one of `developer`, `system`, `user`, `assistant`, `model`, `tool`");
    }
}

// Builds a body with two tool calls: the first has complete arguments, the second takes them from
// the caller. The text is spliced into a JSON string literal unescaped, so the caller must escape
// it already: {\"ci stands for the cut-off arguments {"ci.
std::string body_with(const char* finish, const char* second_args) {
    return std::string(R"({"id":"r","model":"m","choices":[{"finish_reason":")") + finish +
           R"(","message":{"role":"assistant","content":null,"tool_calls":[)"
           R"({"id":"c1","type":"function","function":{"name":"a","arguments":"{\"x\":1}"}},)"
           R"({"id":"c2","type":"function","function":{"name":"b","arguments":")" + second_args + R"("}}]}}]})";
}

TEST(OpenAINormalise, calls_cut_by_an_output_limit_are_dropped) {
    log::set_filter("kiln_core::providers", log::Level::Debug);
    for (const char* finish : {"length", "max_tokens", "model_length"}) {
        // A new capture for each finish reason keeps the count at the end of the loop body to this
        // round's messages.
        test::LogCapture logs;
        auto body = oa::read_api_response(body_with(finish, R"({\"ci)"));
        ASSERT_TRUE(body.ok()) << finish;
        auto n = oa::normalize(std::get<oa::CompletionResponse>(std::move(body.value)), "openai");
        ASSERT_EQ(n.choice.size(), 1u);
        EXPECT_EQ(std::get<ToolCall>(n.choice[0]).function.name, "a");
        // Although call "a" survives, the reason stays Length. Turning it into ToolCalls, as
        // happens under "stop" below, would hide that the output was cut.
        EXPECT_EQ(n.finish_reason, FinishReason::of(FinishReason::Kind::Length));
        EXPECT_EQ(logs.count("dropping tool calls incomplete under an output-length finish reason dropped=1"), 1u);
    }
    log::clear_filters();

    // Under "stop" the broken call fails the record and the body reads as an error.
    EXPECT_FALSE(oa::read_api_response(body_with("stop", R"({\"ci)")).ok());
    // Blank arguments: dropped under "length", an empty object under "stop".
    auto blank_length = oa::read_api_response(body_with("length", ""));
    // The count is taken from the record before normalize runs, so the incomplete call has already
    // gone when the body is read.
    EXPECT_EQ(std::get<oa::AssistantMessage>(std::get<oa::CompletionResponse>(blank_length.value).choices[0].message).tool_calls.size(), 1u);
    auto blank_stop = oa::read_api_response(body_with("stop", " "));
    auto n = oa::normalize(std::get<oa::CompletionResponse>(std::move(blank_stop.value)), "openai");
    ASSERT_EQ(n.choice.size(), 2u);
    EXPECT_EQ(std::get<ToolCall>(n.choice[1]).function.arguments.dump(), "{}");
    // The body said "stop", yet the normalised answer holds tool calls, so the reason becomes
    // ToolCalls.
    EXPECT_EQ(n.finish_reason, FinishReason::of(FinishReason::Kind::ToolCalls));
}

TEST(OpenAINormalise, messages_become_neutral_items) {
    struct Case {
        const char* choice;
        const char* items;  // kinds and texts, or the error
        const char* finish;
    };
    // An empty message is accepted when the finish reason explains it (length, content_filter) and
    // is an error under "stop". An empty text part gives way to the refusal, while an empty
    // reasoning_content next to text still yields a reasoning item. Text comes before reasoning.
    const Case cases[] = {
        {R"({"message":{"role":"assistant","content":[{"type":"text","text":""}],"refusal":"no"},"finish_reason":"stop"})", "text:no", "stop"},
        {R"({"message":{"role":"assistant","content":"a","reasoning_content":"r"},"finish_reason":"stop"})", "text:a reasoning:r", "stop"},
        {R"({"message":{"role":"assistant","content":"a","reasoning_content":""}})", "text:a reasoning:", ""},
        {R"({"message":{"role":"assistant"},"finish_reason":"length"})", "", "length"},
        {R"({"message":{"role":"assistant"},"finish_reason":"content_filter"})", "", "content_filter"},
        {R"({"message":{"role":"assistant"},"finish_reason":"stop"})", "ResponseError: Response contained no message or tool call (empty)", ""},
        {R"({"message":{"role":"user","content":"u"},"finish_reason":"stop"})", "ResponseError: Response did not contain a valid message or tool call", ""},
        {R"({"message":{"role":"assistant","tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{}"}}]}})", "call:f", ""},
        {R"({"message":{"role":"assistant","content":"x"},"finish_reason":"eos"})", "text:x", "other:eos"},
    };
    for (const auto& c : cases) {
        const std::string body = std::string(R"({"id":"r","model":"m","choices":[)") + c.choice + "]}";
        auto read = oa::read_api_response(body);
        ASSERT_TRUE(read.ok()) << body;
        std::string items;
        std::string finish;
        try {
            auto n = oa::normalize(std::get<oa::CompletionResponse>(std::move(read.value)), "openai");
            EXPECT_EQ(n.response_id, "r");
            EXPECT_EQ(n.model, "m");
            for (const auto& i : n.choice) {
                // Items are flattened to one space-separated string in their order, so a row
                // checks kind, text and sequence together.
                if (!items.empty()) items += ' ';
                if (const auto* t = std::get_if<Text>(&i)) items += "text:" + t->text;
                else if (const auto* r = std::get_if<Reasoning>(&i)) items += "reasoning:" + r->display_text();
                else if (const auto* call = std::get_if<ToolCall>(&i)) items += "call:" + call->function.name;
            }
            if (n.finish_reason) {
                finish = oa::finish_reason_value(*n.finish_reason).dump();
                // A known reason dumps as a quoted JSON string, and the quotes are cut: "stop"
                // with its quotes has six characters, so substr(1, 4) leaves stop. A dump of
                // another shape marks a reason kept as received.
                if (finish.front() == '"') finish = finish.substr(1, finish.size() - 2);
                else finish = "other:" + n.finish_reason->other;
            }
        } catch (const CompletionError& e) {
            // The error text takes the place of the items. finish stays empty, because normalize
            // throws before it can be set.
            items = e.what();
        }
        EXPECT_EQ(items, c.items) << c.choice;
        EXPECT_EQ(finish, c.finish) << c.choice;
    }
    try {
        // A default-built record has an empty choices list, which is reported with its own message
        // rather than that of an empty answer.
        oa::normalize(oa::CompletionResponse{}, "openai");
        ADD_FAILURE();
    } catch (const CompletionError& e) {
        EXPECT_EQ(std::string(e.what()), "ResponseError: Response contained no choices");
    }
}

TEST(OpenAINormalise, usage_and_finish_reason_tables) {
    struct Case {
        const char* usage;
        // The numbers are positional: input, output and total come first, cached input is fourth
        // and reasoning last. With completion_tokens missing, output is total minus prompt: 15 -
        // 10 gives 5, and 7 - 10 gives 0 instead of wrapping round.
        Usage neutral;
    } cases[] = {
        {R"({"prompt_tokens":10,"total_tokens":7})", {10, 0, 7, 0, 0, 0, 0}},
        {R"({"prompt_tokens":10,"total_tokens":15})", {10, 5, 15, 0, 0, 0, 0}},
        {R"({"prompt_tokens":10,"completion_tokens":3,"total_tokens":13,"prompt_tokens_details":{"cached_tokens":4},"completion_tokens_details":{"reasoning_tokens":2}})",
         {10, 3, 13, 4, 0, 0, 2}},
    };
    for (const auto& c : cases) EXPECT_EQ(oa::to_neutral(oa::read_usage(Value::parse(c.usage))), c.neutral) << c.usage;

    using K = FinishReason::Kind;
    // Names match by exact case: "Stop" is not "stop" and stays an other reason with its spelling
    // kept.
    const std::pair<const char*, FinishReason> reasons[] = {
        {"stop", FinishReason::of(K::Stop)},          {"length", FinishReason::of(K::Length)},
        {"max_tokens", FinishReason::of(K::Length)},  {"model_length", FinishReason::of(K::Length)},
        {"tool_calls", FinishReason::of(K::ToolCalls)}, {"function_call", FinishReason::of(K::ToolCalls)},
        {"content_filter", FinishReason::of(K::ContentFilter)}, {"Stop", FinishReason::other_reason("Stop")},
        {"", FinishReason::other_reason("")},
    };
    for (const auto& [text, want] : reasons) EXPECT_EQ(oa::map_openai_finish_reason(text), want) << text;
    // A reason that was never set counts as not reported, unlike the empty text above, which maps
    // to an other reason.
    EXPECT_FALSE(oa::CompatibleFinishReason{}.reported());
}

TEST(OpenAIStreamErrors, error_members_are_error_events_unless_choices_carry_on) {
    // An error member makes an event when it holds something and no choice comes with it. An empty
    // error string does not count, an empty choices array does not cancel the event, and data that
    // is not JSON gives no event instead of throwing.
    const std::pair<const char*, bool> cases[] = {
        {R"({"error":{"message":"overloaded"}})", true},
        {R"({"error":"quota"})", true},
        {R"({"error":""})", false},
        {R"({"error":{"message":"x"},"choices":[{"delta":{}}]})", false},
        {R"({"error":{"message":"x"},"choices":[]})", true},
        {R"({"choices":[]})", false},
        {"not json", false},
    };
    for (const auto& [data, is_error] : cases) {
        test::LogCapture logs;
        auto e = oa::provider_response_from_compatible_sse_data(data);
        EXPECT_EQ(e.has_value(), is_error) << data;
        if (e) {
            // The event keeps the whole data text, not just the error member. It has no status,
            // since the error came inside a stream.
            EXPECT_EQ(e->body, data);
            EXPECT_FALSE(e->status);
        }
        // The comparison runs for every row, so it also checks that this exact warning stays away
        // for the other frames.
        const bool warned = logs.count("provider returned a streaming error event message=overloaded") == 1;
        EXPECT_EQ(warned, std::string(data) == R"({"error":{"message":"overloaded"}})") << data;
    }
    // The key after text of near misses ("erroerr..."), at every place of a
    // 16-byte block and in the last bytes: the quick search must not miss it.
    for (std::size_t k = 0; k <= 40; ++k) {
        std::string pad;
        // Repeats the letters e, r, r, o up to length k; k = 6 gives "erroer". Each step moves the
        // key that follows by one byte, and 41 lengths cover more than two full blocks.
        for (std::size_t i = 0; i < k; ++i) pad += "erro"[i % 4];
        const std::string with = R"({"p":")" + pad + R"(","error":"quota"})";
        EXPECT_TRUE(oa::provider_response_from_compatible_sse_data(with)) << with;
        // Neither "errors" nor "rror" is the key, so a search hit on part of a name must not be
        // enough for an event.
        const std::string without = R"({"p":")" + pad + R"(","errors":"x","rror":1,"choices":[]})";
        EXPECT_FALSE(oa::provider_response_from_compatible_sse_data(without)) << without;
        // The key spelt with an escape, its backslash at every place too.
        const std::string escaped = R"({"p":")" + pad + R"(","\u0065rror":"quota"})";
        EXPECT_TRUE(oa::provider_response_from_compatible_sse_data(escaped)) << escaped;
    }
}

}  // namespace
}  // namespace velmora::kiln_core::providers
