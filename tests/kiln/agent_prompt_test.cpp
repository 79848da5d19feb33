// Whole (non-streamed) runs against the model peer, invalid calls resolved
// call by call, and the tool calls of a turn: concurrency, order, errors,
// rejections and the outcome words on the tool spans.
#include <gtest/gtest.h>

#include "agent_support.hpp"
#include "kiln/core/telemetry/span.hpp"

namespace velmora::kiln_agent::test {
namespace agent_prompt_test {

// Runs complete agents against a scripted model peer and judges them by three traces: the final
// outcome, the requests the peer received, and the start and end events the tools logged. A
// typical run gets tool calls in the first answer, executes them, sends their results in a second
// request and ends on plain text. The tests then bend that path with invalid calls, hook verdicts,
// failing tools, conversation memory and a turn limit. The peer has to be scripted before the run
// starts, and a runner is moved into its run, so its settings are made first.
AgentRunner runner_for(Fixture& f, std::vector<DynamicTool> tools, std::optional<ScriptedHook> hook = std::nullopt) {
    auto agent = f.agent_with(std::move(tools));
    auto runner = AgentRunner::from_agent(agent, Message::user("go"));
    if (hook) runner.add_hook(*hook);
    return runner;
}

// The "output: " prefix keeps a successful answer distinct from an error text, so one string
// comparison covers both.
std::string error_of(const std::variant<PromptResponse, std::string>& r) {
    if (auto* e = std::get_if<std::string>(&r)) return *e;
    return "output: " + std::get<PromptResponse>(r).output;
}

TEST(AgentPrompt, whole_tool_turn_then_answer) {
    Fixture f;
    f.peer.script({whole_calls({{"add", R"({"a":1})"}}), whole_text("done")});
    auto r = prompt_run(runner_for(f, {test_tool("add", f.log)}));
    ASSERT_TRUE(std::holds_alternative<PromptResponse>(r)) << error_of(r);
    const auto& resp = std::get<PromptResponse>(r);
    EXPECT_EQ(resp.output, "done");
    EXPECT_EQ(resp.usage.input_tokens, 14u);
    EXPECT_EQ(resp.completion_calls.size(), 2u);
    // Index 1 is the second request. It holds the prompt, the assistant's call and the tool's
    // result, with the two linked by call_1.
    const auto msgs = f.body(1)["messages"];
    ASSERT_EQ(msgs.size(), 3u);
    EXPECT_EQ(msgs[1]["tool_calls"][0]["id"], "call_1");
    EXPECT_EQ(msgs[2]["tool_call_id"], "call_1");
    EXPECT_EQ(msgs[2]["content"], "add:{\"a\":1}");
}

TEST(AgentPrompt, invalid_whole_calls_by_verdict) {
    // One verdict script with its run settings and the expected trace. An empty list of verdicts
    // means that no hook is installed.
    struct Case {
        std::string name;
        std::vector<InvalidToolCallAction> verdicts;
        bool ignore = false;
        std::uint64_t retries = 0;
        std::string outcome;
        std::string second_request_results;  // the tool messages of the second request
    };
    const std::string unknown =
        "UnknownToolCall: model attempted to call unknown or disallowed tool `nope`. Available tools: [\"add\"]. Allowed "
        "tools for this turn: [\"add\"]";
    const std::string not_run(kNotExecutedText);
    // The turn holds a valid add call and an unknown nope call. Dropping nope still runs add.
    // Retry and skip run neither: call_1 is answered with the not-executed text and call_2 with
    // the hook's message. Redirect runs add twice, the second time with nope's arguments {"x":1}.
    // Fail and cancel send no second request, so their results stay empty.
    const std::vector<Case> cases = {
        {"no decision fails", {}, false, 0, unknown, ""},
        {"no decision, configured to drop", {}, true, 0, "output: done", "call_1=add:{}"},
        {"fail", {InvalidToolCallAction::fail()}, false, 0, unknown, ""},
        {"retry", {InvalidToolCallAction::retry("use add")}, false, 1, "output: done", "call_1=" + not_run + "|call_2=use add"},
        {"redirect", {InvalidToolCallAction::redirect("add")}, false, 0, "output: done", "call_1=add:{}|call_2=add:{\"x\":1}"},
        {"skip", {InvalidToolCallAction::skip("gone")}, false, 0, "output: done", "call_1=" + not_run + "|call_2=gone"},
        {"cancel", {InvalidToolCallAction::cancel("halt")}, false, 0, "PromptCancelled: halt", ""},
    };
    for (const auto& c : cases) {
        // A fresh fixture per row, since request counts and the tool log are checked per run.
        Fixture f;
        f.peer.script({whole_calls({{"add", "{}"}, {"nope", R"({"x":1})"}}), whole_text("done")});
        std::optional<ScriptedHook> hook;
        if (!c.verdicts.empty()) hook.emplace(ScriptedHook::Script{.invalid = c.verdicts});
        auto runner = runner_for(f, {test_tool("add", f.log)}, hook);
        runner.ignore_invalid_tool_calls = c.ignore;
        runner.max_invalid_tool_call_retries = c.retries;
        EXPECT_EQ(error_of(prompt_run(std::move(runner))), c.outcome) << c.name;
        std::string results;
        // A run that failed or was cancelled in the first turn has no second body to read.
        if (f.request_count() > 1) {
            // Kept as a named copy because the loop below refers into it through its messages.
            const njson second = f.body(1);
            for (const auto& m : second["messages"]) {
                if (m["role"] != "tool") continue;
                if (!results.empty()) results += "|";
                results += m["tool_call_id"].get<std::string>() + "=" + m["content"].get<std::string>();
            }
        }
        EXPECT_EQ(results, c.second_request_results) << c.name;
        if (c.name == "skip") EXPECT_TRUE(f.log->get().empty()) << "no call of a turn with a skipped call runs";
    }
}

// ---- tool calls of one turn

struct ToolRun {
    std::string outcome;
    std::vector<std::string> events;
    int peak = 0;
    std::string results;
};

// Runs one turn that calls tools a, b and c with n = 1, 2 and 3. Delays and failures are read by
// position, so both vectors need three entries. The distinct arguments make a swapped result
// visible.
ToolRun three_calls(std::uint64_t concurrency, std::optional<ScriptedHook> hook, std::vector<int> delays,
                    std::vector<bool> fails = {false, false, false}) {
    Fixture f;
    f.peer.script({whole_calls({{"a", R"({"n":1})"}, {"b", R"({"n":2})"}, {"c", R"({"n":3})"}}), whole_text("done")});
    auto runner = runner_for(f, {test_tool("a", f.log, delays[0], fails[0]), test_tool("b", f.log, delays[1], fails[1]),
                                 test_tool("c", f.log, delays[2], fails[2])},
                             hook);
    runner.tool_concurrency(concurrency);
    ToolRun out;
    out.outcome = error_of(prompt_run(std::move(runner)));
    out.events = f.log->get();
    out.peak = f.log->peak.load();
    // Stays at one request when a call ends the run, which leaves results empty.
    if (f.request_count() > 1) {
        const njson second = f.body(1);
            for (const auto& m : second["messages"]) {
            if (m["role"] != "tool") continue;
            if (!out.results.empty()) out.results += "|";
            out.results += m["tool_call_id"].get<std::string>() + "=" + m["content"].get<std::string>();
        }
    }
    return out;
}

// The order in which the model made the calls, expected whatever order the tools finish in.
const std::string kInOrder = "call_1=a:{\"n\":1}|call_2=b:{\"n\":2}|call_3=c:{\"n\":3}";

TEST(AgentTools, concurrency_and_model_order) {
    // The delays shrink from a to c, so any overlap would let a later tool end early; strict start
    // and end pairs show that the calls run one by one.
    auto one = three_calls(1, std::nullopt, {30, 10, 0});
    EXPECT_EQ(one.events, (std::vector<std::string>{"start:a", "end:a", "start:b", "end:b", "start:c", "end:c"}));
    EXPECT_EQ(one.peak, 1);
    EXPECT_EQ(one.results, kInOrder);

    // A concurrency of zero still runs the tools, one at a time.
    auto zero = three_calls(0, std::nullopt, {5, 5, 5});
    EXPECT_EQ(zero.peak, 1);

    // All three overlap and finish in reverse order, yet the results keep the model's order.
    auto three = three_calls(3, std::nullopt, {60, 30, 0});
    EXPECT_EQ(three.peak, 3);
    EXPECT_EQ(three.events[0], "start:a");
    EXPECT_EQ(three.events.back(), "end:a");  // finished last, still answered first
    EXPECT_EQ(three.results, kInOrder);
}

TEST(AgentTools, errors_stop_calls_not_started) {
    // b cancels while a still runs: a runs to its end, c never starts.
    auto cancel_b = three_calls(2, ScriptedHook({.tool_calls = {{"b", ToolCallAction::cancel("stop b")}}}), {40, 0, 0});
    EXPECT_EQ(cancel_b.outcome, "PromptCancelled: stop b");
    EXPECT_EQ(cancel_b.events, (std::vector<std::string>{"start:a", "end:a"}));

    // a's result hook cancels after b's call hook did: the lower index wins.
    auto both = three_calls(2,
                            ScriptedHook({.tool_calls = {{"b", ToolCallAction::cancel("stop b")}},
                                          .tool_results = {{"a", ToolResultAction::cancel("stop a")}}}),
                            {40, 0, 0});
    EXPECT_EQ(both.outcome, "PromptCancelled: stop a");

    // A failing tool is an outcome, not an error: the model sees the feedback.
    auto failing = three_calls(1, std::nullopt, {0, 0, 0}, {false, true, false});
    EXPECT_EQ(failing.outcome, "output: done");
    EXPECT_EQ(failing.results, "call_1=a:{\"n\":1}|call_2=the tool failed|call_3=c:{\"n\":3}");
}

TEST(AgentTools, hooks_reject_rewrite_and_replace) {
    // The rejected a never starts and its reason "no" becomes the result. The tool b runs with the
    // rewritten n of 20. The tool c runs normally, and only what the model sees is replaced by
    // "C!".
    auto r = three_calls(1,
                         ScriptedHook({.tool_calls = {{"a", ToolCallAction::reject("no")},
                                                      {"b", ToolCallAction::rewrite(Value::parse(R"({"n":20})"))}},
                                       .tool_results = {{"c", ToolResultAction::replace({ToolResultContent::text("C!")})}}}),
                         {0, 0, 0});
    EXPECT_EQ(r.outcome, "output: done");
    EXPECT_EQ(r.events, (std::vector<std::string>{"start:b", "end:b", "start:c", "end:c"}));
    EXPECT_EQ(r.results, "call_1=no|call_2=b:{\"n\":20}|call_3=C!");
}

TEST(AgentTools, spans_record_outcome_words) {
    namespace telemetry = kiln_core::telemetry;
    auto recorder = std::make_shared<telemetry::InMemoryRecorder>();
    // The recorder is installed through a free function, so it is removed again after the run; the
    // test's own pointer keeps the records readable.
    telemetry::set_recorder(recorder);
    kiln_core::log::set_filter("kiln_agent::agent::runner", kiln_core::log::Level::Info);
    Fixture f;
    f.peer.script({whole_calls({{"a", "{}"}, {"b", "{}"}, {"c", "{}"}}), whole_text("done")});
    auto runner = runner_for(f, {test_tool("a", f.log), test_tool("b", f.log, 0, true), test_tool("c", f.log)},
                             ScriptedHook({.tool_calls = {{"c", ToolCallAction::reject("no")}}}));
    prompt_run(std::move(runner));
    telemetry::set_recorder(nullptr);
    std::map<std::string, std::string> outcome, error_type;
    std::map<std::uint64_t, std::string> names;
    // Names are collected first because the other records carry only a span id. With a separate
    // pass, the lookup does not depend on the order in which fields were recorded.
    for (const auto& rec : recorder->records()) {
        if (rec.field == "gen_ai.tool.name") names[rec.span] = std::get<std::string>(rec.value);
    }
    for (const auto& rec : recorder->records()) {
        if (rec.field == "gen_ai.tool.call.outcome") outcome[names[rec.span]] = std::get<std::string>(rec.value);
        if (rec.field == "gen_ai.tool.error.type") error_type[names[rec.span]] = std::get<std::string>(rec.value);
    }
    // The rejected c counts as skipped, not as an error, so b alone has an error type.
    EXPECT_EQ(outcome, (std::map<std::string, std::string>{{"a", "success"}, {"b", "error"}, {"c", "skipped"}}));
    EXPECT_EQ(error_type, (std::map<std::string, std::string>{{"b", "other"}}));
    kiln_core::log::clear_filters();
}

}  // namespace
}  // namespace velmora::kiln_agent::test

namespace velmora::kiln_agent::test {
namespace agent_prompt_test {

// A conversation store that lives in the test and can be told to fail on either side. The loaded
// message contains the conversation id, so a request body shows both that the store was read and
// under which id.
class Memory final : public ConversationMemory {
public:
    bool fail_load = false;
    bool fail_append = false;
    int loads = 0;
    std::vector<Message> appended;
    asio::awaitable<std::vector<Message>> load(std::string id) override {
        // Counted before the possible throw, so a failed load is counted as well.
        ++loads;
        if (fail_load) throw kiln_core::MemoryError::internal("store is down");
        co_return std::vector<Message>{Message::user("remembered " + id)};
    }
    asio::awaitable<void> append(std::string, std::vector<Message> messages) override {
        if (fail_append) throw kiln_core::MemoryError::internal("full");
        // Replaces the earlier content, so the size checked later is that of the last write alone.
        appended = std::move(messages);
        co_return;
    }
};

TEST(AgentPrompt, memory_load_and_write_back) {
    {
        Fixture f;
        f.peer.script({whole_text("hi")});
        auto mem = std::make_shared<Memory>();
        auto runner = AgentRunner::from_agent(f.agent_with({}), Message::user("go"));
        runner.memory = mem;
        runner.conversation_id = "c7";
        auto r = prompt_run(std::move(runner));
        EXPECT_EQ(error_of(r), "output: hi");
        // The remembered message leads the first request, ahead of the prompt. It is not written
        // back: two messages are appended, not three.
        EXPECT_EQ(f.body(0)["messages"][0]["content"], "remembered c7");
        EXPECT_EQ(mem->appended.size(), 2u);  // the prompt and the answer
    }
    {
        Fixture f;
        auto mem = std::make_shared<Memory>();
        mem->fail_load = true;
        auto runner = AgentRunner::from_agent(f.agent_with({}), Message::user("go"));
        runner.memory = mem;
        runner.conversation_id = "c7";
        auto run = stream_run(StreamingPromptRequest(std::move(runner)));
        // A failed load ends the run as its only stream item, before any request is made.
        EXPECT_EQ(run.items, (std::vector<std::string>{"error: PromptError: MemoryError: Memory internal error: store is down"}));
        EXPECT_EQ(f.request_count(), 0u);
    }
    {
        Fixture f;
        f.peer.script({whole_text("hi")});
        auto mem = std::make_shared<Memory>();
        // The answer already exists when the write-back fails, so the run still reports it.
        mem->fail_append = true;
        auto runner = AgentRunner::from_agent(f.agent_with({}), Message::user("go"));
        runner.memory = mem;
        runner.conversation_id = "c7";
        // Even an empty history counts as explicit, so the conversation id does not trigger a
        // load.
        runner.history({});
        EXPECT_EQ(error_of(prompt_run(std::move(runner))), "output: hi");
        EXPECT_EQ(mem->loads, 0);  // an explicit history never reads the store
    }
}

TEST(AgentPrompt, turn_limit_in_a_streamed_run) {
    Fixture f;
    // One streamed turn is scripted, but five requests are expected: the peer has to repeat it, so
    // that every turn ends in another tool call and the run can stop only at the limit of 5.
    f.peer.script({streamed_calls({{"add", "{}"}})});
    auto run = stream_run(StreamingPromptRequest(AgentRunner::from_agent(f.agent_with({test_tool("add", f.log)}, 5),
                                                                         Message::user("go"))));
    EXPECT_EQ(run.items.back(), "error: PromptError: MaxTurnsError: reached max turns limit: 5");
    EXPECT_EQ(f.request_count(), 5u);
}

}  // namespace
}  // namespace velmora::kiln_agent::test
