// The spans of agent runs: one "invoke_agent" span per run, one "chat" or
// "chat_streaming" span per model turn under it, the tool spans under it, and
// the content fields only when content is recorded.
#include <gtest/gtest.h>

#include "agent_support.hpp"
#include "kiln/core/telemetry/span.hpp"

namespace velmora::kiln_agent::test {
namespace agent_span_test {

namespace telemetry = kiln_core::telemetry;

// Runs whole agents against a scripted model peer while an in-memory recorder is installed, then
// checks which spans were opened, under which parent, with which fields and links. A Spans object
// has to be alive before the run starts, since it installs the recorder and the log filters and
// removes them when it goes. After the run, named() joins the recorded spans with their field
// records into SpanView values, which the tests compare as text. One test covers a unary run with
// and without recorded content, the other a streamed run.
struct SpanView {
    std::string name;
    std::uint64_t id = 0;
    std::uint64_t parent = 0;
    std::map<std::string, std::string> fields;  // last value, as text
};

// Numbers become decimal text, so a token count is compared as "14". A kind of value not listed
// here gives an empty text, which is also what operator[] returns for a field that was never
// recorded; tests that care about presence ask count instead.
std::string as_text(const telemetry::FieldValue& v) {
    if (auto* s = std::get_if<std::string>(&v)) return *s;
    if (auto* u = std::get_if<std::uint64_t>(&v)) return std::to_string(*u);
    if (auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
    if (auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
    return "";
}

// Records every span of the agent targets while alive.
class Spans {
public:
    Spans() {
        // The recorder member is declared at the end of the class but already exists here, since
        // members are initialised before the constructor body runs.
        telemetry::set_recorder(recorder_);
        kiln_core::log::set_filter("kiln::completions", kiln_core::log::Level::Info);
        kiln_core::log::set_filter("kiln_agent::agent::runner", kiln_core::log::Level::Info);
        kiln_core::log::set_filter("kiln::agent_chat", kiln_core::log::Level::Info);
    }
    ~Spans() {
        telemetry::set_recorder(nullptr);
        // Drops all log filters and not just the three set above, so a filter set elsewhere before
        // this object was made does not survive it.
        kiln_core::log::clear_filters();
    }
    // The spans of that name the driver opened.
    std::vector<SpanView> named(std::string_view name) const {
        std::vector<SpanView> out;
        for (const auto& s : recorder_->spans()) {
            // The target is checked as well as the name, which keeps spans opened by the providers
            // out of the result; those are counted by provider_spans.
            if (s.callsite()->name != name || s.callsite()->target.starts_with("kiln::completions")) continue;
            SpanView v{s.callsite()->name, s.id(), s.parent_id(), {}};
            for (const auto& r : recorder_->records()) {
                if (r.span == s.id()) v.fields[r.field] = as_text(r.value);
            }
            out.push_back(std::move(v));
        }
        return out;
    }
    // Spans the providers opened themselves (none when they adopt the turn's span).
    std::size_t provider_spans() const {
        std::size_t n = 0;
        // The comparison gives 0 or 1, so the sum is the number of matching spans. The target must
        // match in full here, while named() leaves out anything that starts with it.
        for (const auto& s : recorder_->spans()) n += s.callsite()->target == "kiln::completions";
        return n;
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> links() const { return recorder_->links(); }

private:
    std::shared_ptr<telemetry::InMemoryRecorder> recorder_ = std::make_shared<telemetry::InMemoryRecorder>();
};

// Returns a denied outcome with two texts: "refused" belongs to the error, and the model feedback
// is what the next request carries as the call's result.
DynamicTool denying_tool() {
    return DynamicTool("guarded", "a tool the user refuses", Value::parse(R"({"type":"object"})"),
                       [](Value, ToolContext&) -> asio::awaitable<ToolOutcome> {
                           co_return ToolOutcome::denied(
                               kiln_core::ToolExecutionError(kiln_core::ToolErrorKind::PermissionDenied, "refused")
                                   .with_model_feedback("the user refused this call"));
                       });
}

TEST(AgentSpans, whole_run_spans_and_denied_outcome) {
    for (const bool capture : {false, true}) {
        SCOPED_TRACE(capture ? "content recorded" : "content not recorded");
        // Declared before the fixture and so destroyed after it: the recorder stays installed
        // until the fixture is gone. Both are new for each value of capture, so the span counts
        // below start from zero.
        Spans spans;
        Fixture f;
        f.peer.script({whole_calls({{"a", R"({"n":1})"}, {"guarded", "{}"}}), whole_text("done")});
        auto b = f.builder();
        b.dynamic_tools({test_tool("a", f.log), denying_tool()}).max_turns(3).name("helper").preamble("be brief");
        b.capture_content(capture);
        auto runner = AgentRunner::from_agent(std::move(b).build(), Message::user("go"));
        auto r = prompt_run(std::move(runner));
        ASSERT_TRUE(std::holds_alternative<PromptResponse>(r));
        // The model saw the denial's feedback as the second call's result.
        auto second = f.body(1);
        EXPECT_EQ(second["messages"].back()["content"], "the user refused this call");

        auto agent = spans.named("invoke_agent");
        ASSERT_EQ(agent.size(), 1u);
        EXPECT_EQ(agent[0].fields["gen_ai.operation.name"], "invoke_agent");
        EXPECT_EQ(agent[0].fields["gen_ai.agent.name"], "helper");
        EXPECT_EQ(agent[0].fields["gen_ai.usage.input_tokens"], "14");  // two turns of 7
        // The presence check comes before the read of the same field, because operator[] inserts a
        // missing key and would turn a count of 0 into 1.
        EXPECT_EQ(agent[0].fields.count("gen_ai.completion"), capture ? 1u : 0u);
        if (capture) EXPECT_EQ(agent[0].fields["gen_ai.completion"], "done");

        auto chats = spans.named("chat");
        ASSERT_EQ(chats.size(), 2u);
        for (auto& c : chats) {
            EXPECT_EQ(c.parent, agent[0].id);
            EXPECT_EQ(c.fields["gen_ai.operation.name"], "chat");
            EXPECT_FALSE(c.fields["gen_ai.provider.name"].empty());
            EXPECT_EQ(c.fields["gen_ai.agent.name"], "helper");
            EXPECT_EQ(c.fields["gen_ai.request.model"], "gpt-4o");
            EXPECT_EQ(c.fields["gen_ai.response.id"], "chatcmpl-w");
            EXPECT_EQ(c.fields["gen_ai.response.model"], "gpt-4o");
            EXPECT_EQ(c.fields["gen_ai.usage.output_tokens"], "2");
            EXPECT_EQ(c.fields.count("gen_ai.input.messages"), capture ? 1u : 0u);
            EXPECT_EQ(c.fields.count("gen_ai.output.messages"), capture ? 1u : 0u);
        }

        std::map<std::string, std::string> outcome, error_type;
        for (auto& t : spans.named("execute_tool")) {
            // Tool spans hang directly under the run's span, as siblings of the chat spans; their
            // tie to the turn that asked for them is a link and not a parent.
            EXPECT_EQ(t.parent, agent[0].id);
            outcome[t.fields["gen_ai.tool.name"]] = t.fields["gen_ai.tool.call.outcome"];
            // Tests with count first, so that a missing error type does not enter the map as an
            // empty text and break the emptiness check below.
            if (t.fields.count("gen_ai.tool.error.type")) error_type[t.fields["gen_ai.tool.name"]] = t.fields["gen_ai.tool.error.type"];
            EXPECT_EQ(t.fields.count("gen_ai.tool.call.arguments"), capture ? 1u : 0u);
            EXPECT_EQ(t.fields.count("gen_ai.tool.call.result"), capture ? 1u : 0u);
        }
        // The maps are keyed by tool name, so this holds whatever order the two tool spans were
        // recorded in.
        EXPECT_EQ(outcome, (std::map<std::string, std::string>{{"a", "success"}, {"guarded", "denied"}}));
        EXPECT_TRUE(error_type.empty());  // the error type belongs to the error outcome only

        // The provider adopted each turn's span: one span a turn.
        EXPECT_EQ(spans.provider_spans(), 0u);
        // chat, tool a, tool guarded, chat: each follows from the one before.
        auto tools = spans.named("execute_tool");
        ASSERT_EQ(tools.size(), 2u);
        // Each pair is a span followed by the one it comes after. The calls run one after another
        // here, so tools[0] is the call of a and follows the first chat, and the second chat
        // follows the guarded call.
        EXPECT_EQ(spans.links(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                                     {tools[0].id, chats[0].id}, {tools[1].id, tools[0].id}, {chats[1].id, tools[1].id}}));
    }
}

TEST(AgentSpans, streamed_turns_open_chat_streaming_spans) {
    Spans spans;
    Fixture f;
    f.peer.script({streamed_calls({{"a", "{}"}}), streamed_text({"all ", "done"})});
    auto b = f.builder();
    b.dynamic_tools({test_tool("a", f.log)}).max_turns(3).capture_content(true);
    auto run = stream_run(StreamingPromptRequest(AgentRunner::from_agent(std::move(b).build(), Message::user("go"))));
    ASSERT_TRUE(run.final);
    auto agent = spans.named("invoke_agent");
    ASSERT_EQ(agent.size(), 1u);
    // The builder was given no name, so the span carries this default.
    EXPECT_EQ(agent[0].fields["gen_ai.agent.name"], "Unnamed Agent");
    EXPECT_EQ(agent[0].fields["gen_ai.completion"], "all done");  // the last turn's text
    auto chats = spans.named("chat_streaming");
    ASSERT_EQ(chats.size(), 2u);
    EXPECT_EQ(chats[0].parent, agent[0].id);
    // A chat span holds the usage of its own turn and no running total: 10 for the first turn and
    // 20 for the second.
    EXPECT_EQ(chats[0].fields["gen_ai.usage.input_tokens"], "10");
    EXPECT_EQ(chats[1].fields["gen_ai.usage.input_tokens"], "20");
    EXPECT_NE(chats[1].fields["gen_ai.output.messages"].find("all done"), std::string::npos);
    // named() compares whole names, so "chat" does not pick up the two "chat_streaming" spans.
    EXPECT_TRUE(spans.named("chat").empty());
    EXPECT_FALSE(chats[0].fields["gen_ai.provider.name"].empty());
    EXPECT_EQ(spans.provider_spans(), 0u);
    EXPECT_TRUE(spans.links().empty());  // only unary runs chain their spans
}

}  // namespace
}  // namespace velmora::kiln_agent::test
