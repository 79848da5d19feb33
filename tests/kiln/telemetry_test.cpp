// The span of a model call: adoption of a completion parent, the near-miss
// warning once per callsite, and what the recorders write.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <stdexcept>

#include "kiln/core/telemetry/completion.hpp"
#include "kiln/core/telemetry/instrument.hpp"
#include "support/log_capture.hpp"

namespace velmora::kiln_core::telemetry {
namespace telemetry_test {

// Turns a field value into text so checks can compare plain strings. Any type other than string or
// unsigned 64-bit gives "<empty>", the same text as a field that was never recorded.
std::string text_of(const FieldValue& v) {
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    if (const auto* n = std::get_if<std::uint64_t>(&v)) return std::to_string(*n);
    return "<empty>";
}

class CompletionSpans : public ::testing::Test {
protected:
    // The recorder and the filters are set through free functions and so outlive the fixture
    // object. The Info filter on "kiln::completions" is what enables the spans that builder()
    // makes; the last test step on usage raises it to Warn to switch them off.
    void SetUp() override {
        recorder = std::make_shared<InMemoryRecorder>();
        set_recorder(recorder);
        log::set_filter("kiln::completions", log::Level::Info);
        log::set_filter("kiln_core::telemetry", log::Level::Warn);
        log::set_filter("agent", log::Level::Info);
    }
    // Undoes SetUp, since the recorder and filters would otherwise carry over into the next test
    // in the process.
    void TearDown() override {
        set_recorder(nullptr);
        log::clear_filters();
    }
    // Returns an unbuilt request, because build() looks at the span that is current when it runs:
    // the caller picks the parent by where it calls build(). The `true` lets the instructions text
    // be recorded.
    CompletionSpanBuilder builder() {
        return CompletionSpanBuilder{std::nullopt, "ollama", "llama3.2", CompletionOperation::Chat}.system_instructions(
            std::string("be brief"), true);
    }
    std::shared_ptr<InMemoryRecorder> recorder;
};

TEST_F(CompletionSpans, a_full_completion_parent_is_adopted) {
    static const Callsite parent_site = completion_parent_callsite("agent_turn", "agent");
    Span parent = Span::make(parent_site, Span());
    Span got;
    {
        // The guard keeps `parent` current until the block closes, so build() has to run inside it
        // to find a parent to adopt.
        auto in = parent.enter();
        got = builder().build();
    }
    // Adoption returns the caller's own span: the recorder holds one span, not two, and the
    // request fields are read back from `parent`.
    EXPECT_TRUE(got.same_as(parent));
    EXPECT_EQ(recorder->spans().size(), 1u);
    EXPECT_EQ(text_of(parent.value("gen_ai.operation.name")), "chat");
    EXPECT_EQ(text_of(parent.value("gen_ai.provider.name")), "ollama");
    EXPECT_EQ(text_of(parent.value("gen_ai.request.model")), "llama3.2");
    EXPECT_EQ(text_of(parent.value("gen_ai.system_instructions")), R"([{"type":"text","content":"be brief"}])");
}

TEST_F(CompletionSpans, a_near_miss_warns_once_per_callsite_and_gets_a_child) {
    // A marked parent that lacks one field. The pop_back() relies on "gen_ai.output.messages"
    // being last in the list, and the missing_fields check below fails if that order changes.
    static const Callsite near_site = [] {
        Callsite c = completion_parent_callsite("agent_turn", "agent");
        c.fields.pop_back();  // without "gen_ai.output.messages"
        return c;
    }();
    test::LogCapture logs;
    std::vector<Span> children;
    // Two spans from one callsite: both rounds must yield a child, yet only the first may warn,
    // which gives the single line expected below.
    for (int i = 0; i < 2; ++i) {
        Span parent = Span::make(near_site, Span());
        // Declared after `parent`, so it is destroyed first and the span is left before its handle
        // goes away.
        auto in = parent.enter();
        Span child = builder().build();
        EXPECT_FALSE(child.same_as(parent));
        EXPECT_EQ(child.parent_id(), parent.id());
        EXPECT_EQ(child.callsite()->name, "chat");
        EXPECT_EQ(child.callsite()->target, "kiln::completions");
        children.push_back(child);
    }
    std::vector<std::string> warnings;
    for (const auto& l : logs.lines()) {
        if (l.find("completion-parent span declares the marker") != std::string::npos) warnings.push_back(l);
    }
    // ASSERT, because the next checks index warnings[0], which an empty vector does not have.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(R"(missing_fields=["gen_ai.output.messages"])"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find("marker=kiln.completion_parent"), std::string::npos);

    // No marker: a child and no warning; no current span: a root.
    static const Callsite plain{"other", "agent", log::Level::Info, {"x"}};
    Span other = Span::make(plain, Span());
    {
        auto in = other.enter();
        EXPECT_EQ(builder().build().parent_id(), other.id());
    }
    // The guard's block has closed, so no span is current and the new one is a root; parent id 0
    // means no parent.
    EXPECT_EQ(builder().build().parent_id(), 0u);
}

TEST_F(CompletionSpans, usage_and_metadata_and_a_disabled_span) {
    Span s = builder().build();
    // A Usage with nothing set writes no field at all, so that an unreported count is not shown as
    // zero.
    record_token_usage(s, Usage{});
    EXPECT_EQ(text_of(s.value("gen_ai.usage.input_tokens")), "<empty>");
    // One non-zero count is enough for zeros to be written too: input reads "0" here, where it was
    // "<empty>" after the call above.
    record_token_usage(s, Usage{0, 0, 9, 0, 0, 0, 3});
    EXPECT_EQ(text_of(s.value("gen_ai.usage.input_tokens")), "0");
    EXPECT_EQ(text_of(s.value("gen_ai.usage.reasoning_tokens")), "3");
    std::size_t usage_records = 0;
    // starts_with gives a bool, so each matching record adds one. The total spans both calls
    // above.
    for (const auto& r : recorder->records()) usage_records += r.field.starts_with("gen_ai.usage.");
    EXPECT_EQ(usage_records, 6u);
    record_response_metadata(s, {"resp_1", std::nullopt});
    EXPECT_EQ(text_of(s.value("gen_ai.response.id")), "resp_1");
    EXPECT_EQ(text_of(s.value("gen_ai.response.model")), "<empty>");

    // Affects spans built from here on. A disabled span can still be passed to the recorders; it
    // just keeps no values.
    log::set_filter("kiln::completions", log::Level::Warn);
    Span off = builder().build();
    EXPECT_FALSE(off.enabled());
    record_token_usage(off, Usage{1});
    EXPECT_EQ(text_of(off.value("gen_ai.usage.input_tokens")), "<empty>");
}

TEST_F(CompletionSpans, recorded_messages) {
    Span s = builder().build();
    // The number of parts decides the shape of "response": two parts give the array ["a",1], none
    // gives [], and a single one stands bare as "only".
    ToolResult two{ToolCallId::from("c1"), std::nullopt, "read", {ToolResultContent::text("a"), ToolResultContent::json(Value::parse("1"))}};
    ToolResult none{ToolCallId::from("c2"), std::nullopt, "read", {}};
    ToolResult one{ToolCallId::from("c3"), std::nullopt, "read", {ToolResultContent::text("only")}};
    // The image of unknown source leaves no part in the output. Raw bytes 0, 1, 2 become the
    // base64 text "AAEC", the text document becomes a text part, and the two reasoning pieces
    // become two parts.
    std::vector<Message> input = {
        Message::system(""),
        UserMessage{{UserContent::text("hi"), two, none, one, Image{DocumentSourceKind::unknown()},
                     Image{DocumentSourceKind::raw({0, 1, 2}), ImageMediaType::PNG},
                     Document{DocumentSourceKind::string("doc"), DocumentMediaType::TXT}}},
        AssistantMessage{std::nullopt, {AssistantContent::text("t"), Reasoning{std::nullopt, {ReasoningContent::plain("r"), ReasoningContent::summary("s")}}}},
    };
    // Must come before the recording call: with the flag false nothing is written, which only
    // shows while the field is still empty.
    record_model_input(s, input, false);
    EXPECT_EQ(text_of(s.value("gen_ai.input.messages")), "<empty>");
    record_model_input(s, input, true);
    EXPECT_EQ(text_of(s.value("gen_ai.input.messages")),
              R"([{"role":"system","parts":[{"type":"text","content":""}]},)"
              R"({"role":"user","parts":[{"type":"text","content":"hi"},{"type":"tool_call_response","id":"c1","response":["a",1]},)"
              R"({"type":"tool_call_response","id":"c2","response":[]},{"type":"tool_call_response","id":"c3","response":"only"},)"
              R"({"type":"blob","mime_type":"image/png","modality":"image","content":"AAEC"},{"type":"text","content":"doc"}]},)"
              R"({"role":"assistant","parts":[{"type":"text","content":"t"},{"type":"reasoning","content":"r"},{"type":"reasoning","content":"s"}]}])");

    record_model_output(s, {AssistantContent::text("x"), ToolCall::make(ToolCallId::from("id1"), ToolFunction{"f", Value::parse(R"({"a":1})")})}, true);
    EXPECT_EQ(text_of(s.value("gen_ai.output.messages")),
              R"([{"role":"assistant","parts":[{"type":"text","content":"x"},{"type":"tool_call","id":"id1","name":"f","arguments":{"a":1}}],"finish_reason":"tool_call"}])");
    // An empty answer still writes one assistant message, with no parts and reason "unknown", and
    // its value replaces the one recorded just before.
    record_model_output(s, {}, true);
    EXPECT_EQ(text_of(s.value("gen_ai.output.messages")), R"([{"role":"assistant","parts":[],"finish_reason":"unknown"}])");
    // An empty prompt is still a prompt and gives a part; only the false flag gives no value.
    EXPECT_EQ(system_instructions_json(std::string(""), true), R"([{"type":"text","content":""}])");
    EXPECT_EQ(system_instructions_json(std::string("p"), false), std::nullopt);
    EXPECT_EQ(image_part_json(Image{DocumentSourceKind::url("http://x/a.png")}),
              R"({"type":"uri","modality":"image","uri":"http://x/a.png"})");
}

namespace asio = boost::asio;

// Awaits a few timers and notes, after every resume, whether `mine` was current.
asio::awaitable<int> wait_in(Span mine, std::vector<bool>& seen, bool fail = false) {
    for (int i = 0; i < 4; ++i) {
        // Delays run 1, 2, 1, 2 ms. Each wait truly suspends, so the other operation can run in
        // between and make its own span current.
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1 + i % 2));
        co_await t.async_wait(asio::use_awaitable);
        seen.push_back(Span::current().same_as(mine));
        // A span opened here is a child of the current one.
        static const Callsite inner_site{"inner", "agent", log::Level::Info, {}};
        // Adds one extra entry in the first round, so a full run leaves 4 + 1 = 5 entries.
        if (i == 0) seen.push_back(Span::make(inner_site, Span::current()).parent_id() == mine.id());
    }
    if (fail) throw std::runtime_error("model call failed");
    co_return 7;
}

TEST_F(CompletionSpans, an_instrumented_operation_sees_its_span_on_every_resume_and_no_other) {
    static const Callsite site{"turn", "agent", log::Level::Info, {}};
    asio::io_context io;  // one thread: the two operations interleave on it
    std::vector<bool> seen_a, seen_b, outside;
    int result = 0;
    std::string error;
    // This coroutine lambda captures by reference, so it and the locals it uses must outlive
    // io.run(). The span is taken by value and lives in the coroutine frame.
    auto one = [&](Span span, std::vector<bool>& seen, bool fail) -> asio::awaitable<void> {
        try {
            auto op = wait_in(span, seen, fail);
            // Calling wait_in only created the awaitable; its body starts at the co_await below,
            // by which time it is wrapped in the span.
            auto traced = instrument(span, std::move(op));
            result += co_await std::move(traced);
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        // Back in the caller: the span is no longer current.
        outside.push_back(Span::current().same_as(span));
    };
    Span a = Span::make(site, Span());
    Span b = Span::make(site, Span());
    // Both coroutines are queued before run() starts, so neither can finish before the other
    // exists.
    asio::co_spawn(io, one(a, seen_a, false), asio::detached);
    asio::co_spawn(io, one(b, seen_b, true), asio::detached);
    io.run();
    EXPECT_EQ(seen_a, std::vector<bool>(5, true));
    EXPECT_EQ(seen_b, std::vector<bool>(5, true));
    EXPECT_EQ(outside, (std::vector<bool>{false, false}));
    EXPECT_EQ(result, 7);
    EXPECT_EQ(error, "model call failed");
    EXPECT_FALSE(Span::current().enabled());
}

// Without the fixture, the test installs and resets the global state itself. Its checks are EXPECT
// so that a failing one still reaches the reset at the end.
TEST(SpanLinks, follows_from_is_recorded_on_enabled_spans_only) {
    auto recorder = std::make_shared<InMemoryRecorder>();
    set_recorder(recorder);
    log::set_filter("agent", log::Level::Info);
    static const Callsite on{"on", "agent", log::Level::Info, {}};
    // Trace lies below the Info filter on "agent", so spans from this site are disabled and drop
    // their links.
    static const Callsite off{"off", "agent", log::Level::Trace, {}};
    Span first = Span::make(on, Span());
    Span second = Span::make(on, Span());
    Span hidden = Span::make(off, Span());
    second.follows_from(first.id());
    hidden.follows_from(first.id());
    second.follows_from(0);  // no previous span
    // Id 0 adds no entry, so one link remains, recorded as the pair (following span, followed
    // span).
    EXPECT_EQ(second.follows(), std::vector<std::uint64_t>{first.id()});
    EXPECT_TRUE(hidden.follows().empty());
    EXPECT_EQ(recorder->links(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{second.id(), first.id()}}));
    set_recorder(nullptr);
    log::clear_filters();
}

}  // namespace
}  // namespace velmora::kiln_core::telemetry
