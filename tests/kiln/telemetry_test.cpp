// The span of a model call: adoption of a completion parent, the near-miss
// warning once per callsite, and what the recorders write.
#include <gtest/gtest.h>

#include "kiln/core/telemetry/completion.hpp"
#include "support/log_capture.hpp"

namespace velmora::kiln_core::telemetry {
namespace {

std::string text_of(const FieldValue& v) {
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    if (const auto* n = std::get_if<std::uint64_t>(&v)) return std::to_string(*n);
    return "<empty>";
}

class CompletionSpans : public ::testing::Test {
protected:
    void SetUp() override {
        recorder = std::make_shared<InMemoryRecorder>();
        set_recorder(recorder);
        log::set_filter("kiln::completions", log::Level::Info);
        log::set_filter("kiln_core::telemetry", log::Level::Warn);
        log::set_filter("agent", log::Level::Info);
    }
    void TearDown() override {
        set_recorder(nullptr);
        log::clear_filters();
    }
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
        auto in = parent.enter();
        got = builder().build();
    }
    EXPECT_TRUE(got.same_as(parent));
    EXPECT_EQ(recorder->spans().size(), 1u);
    EXPECT_EQ(text_of(parent.value("gen_ai.operation.name")), "chat");
    EXPECT_EQ(text_of(parent.value("gen_ai.provider.name")), "ollama");
    EXPECT_EQ(text_of(parent.value("gen_ai.request.model")), "llama3.2");
    EXPECT_EQ(text_of(parent.value("gen_ai.system_instructions")), R"([{"type":"text","content":"be brief"}])");
}

TEST_F(CompletionSpans, a_near_miss_warns_once_per_callsite_and_gets_a_child) {
    static const Callsite near_site = [] {
        Callsite c = completion_parent_callsite("agent_turn", "agent");
        c.fields.pop_back();  // without "gen_ai.output.messages"
        return c;
    }();
    test::LogCapture logs;
    std::vector<Span> children;
    for (int i = 0; i < 2; ++i) {
        Span parent = Span::make(near_site, Span());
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
    EXPECT_EQ(builder().build().parent_id(), 0u);
}

TEST_F(CompletionSpans, usage_and_metadata_and_a_disabled_span) {
    Span s = builder().build();
    record_token_usage(s, Usage{});
    EXPECT_EQ(text_of(s.value("gen_ai.usage.input_tokens")), "<empty>");
    record_token_usage(s, Usage{0, 0, 9, 0, 0, 0, 3});
    EXPECT_EQ(text_of(s.value("gen_ai.usage.input_tokens")), "0");
    EXPECT_EQ(text_of(s.value("gen_ai.usage.reasoning_tokens")), "3");
    std::size_t usage_records = 0;
    for (const auto& r : recorder->records()) usage_records += r.field.starts_with("gen_ai.usage.");
    EXPECT_EQ(usage_records, 6u);
    record_response_metadata(s, {"resp_1", std::nullopt});
    EXPECT_EQ(text_of(s.value("gen_ai.response.id")), "resp_1");
    EXPECT_EQ(text_of(s.value("gen_ai.response.model")), "<empty>");

    log::set_filter("kiln::completions", log::Level::Warn);
    Span off = builder().build();
    EXPECT_FALSE(off.enabled());
    record_token_usage(off, Usage{1});
    EXPECT_EQ(text_of(off.value("gen_ai.usage.input_tokens")), "<empty>");
}

TEST_F(CompletionSpans, recorded_messages) {
    Span s = builder().build();
    ToolResult two{ToolCallId::from("c1"), std::nullopt, "read", {ToolResultContent::text("a"), ToolResultContent::json(Value::parse("1"))}};
    ToolResult none{ToolCallId::from("c2"), std::nullopt, "read", {}};
    ToolResult one{ToolCallId::from("c3"), std::nullopt, "read", {ToolResultContent::text("only")}};
    std::vector<Message> input = {
        Message::system(""),
        UserMessage{{UserContent::text("hi"), two, none, one, Image{DocumentSourceKind::unknown()},
                     Image{DocumentSourceKind::raw({0, 1, 2}), ImageMediaType::PNG},
                     Document{DocumentSourceKind::string("doc"), DocumentMediaType::TXT}}},
        AssistantMessage{std::nullopt, {AssistantContent::text("t"), Reasoning{std::nullopt, {ReasoningContent::plain("r"), ReasoningContent::summary("s")}}}},
    };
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
    record_model_output(s, {}, true);
    EXPECT_EQ(text_of(s.value("gen_ai.output.messages")), R"([{"role":"assistant","parts":[],"finish_reason":"unknown"}])");
    EXPECT_EQ(system_instructions_json(std::string(""), true), R"([{"type":"text","content":""}])");
    EXPECT_EQ(system_instructions_json(std::string("p"), false), std::nullopt);
    EXPECT_EQ(image_part_json(Image{DocumentSourceKind::url("http://x/a.png")}),
              R"({"type":"uri","modality":"image","uri":"http://x/a.png"})");
}

}  // namespace
}  // namespace velmora::kiln_core::telemetry
