// Streamed runs end to end against the scripted model peer: item order, the
// completion-call records, the second request's tool messages, invalid
// calls, hooks that cancel, and broken streams.
#include <gtest/gtest.h>

#include "agent_support.hpp"
#include "support/settles.hpp"

namespace velmora::kiln_agent::test {
namespace agent_stream_test {

using Items = std::vector<std::string>;

// Runs streamed prompts against a scripted peer that gives one prepared answer per model request,
// in order. stream_run reads a run to its end and turns each item into a short text such as
// "text:ok" or "completion-call:0", so the order of items is compared as a plain list; the request
// bodies and the tools' log then show what the model was sent and what was executed. Hooks and
// retry budgets are set on the runner before it is moved into the request. The last tests read the
// stream by hand inside a coroutine, to drop it part-way or to delay the first read.
TEST(AgentStream, tool_turn_then_answer) {
    Fixture f;
    f.peer.script({streamed_calls({{"add", R"({"a":1,"b":2})"}}), streamed_text({"Three", "."})});
    auto agent = f.agent_with({test_tool("add", f.log)});
    auto run = stream_run(StreamingPromptRequest(AgentRunner::from_agent(agent, Message::user("1+2?"))));
    // The name and argument fragments pass through as they arrive, before the call is acted on.
    // The turn is then closed by its completion-call record and final record, and only after that
    // does the tool start and its result appear. The second turn follows the same pattern with
    // text, and the run's own "final" item comes last.
    EXPECT_EQ(run.items, (Items{"name:add", "args:{\"a\":1,\"b\":2}", "completion-call:0", "final-record", "call:add",
                                "tool-call:add {\"a\":1,\"b\":2}", "tool-result:call_1=add:{\"a\":1,\"b\":2}", "text:Three",
                                "text:.", "completion-call:1", "final-record", "final:Three."}));
    ASSERT_TRUE(run.final);
    // The sum over both turns: 10 for the first and 20 for the second.
    EXPECT_EQ(run.final->usage.input_tokens, 30u);
    EXPECT_EQ(run.final->completion_calls.size(), 2u);
    ASSERT_TRUE(run.final->messages);
    // The prompt, the assistant's call, the tool result and the final answer.
    EXPECT_EQ(run.final->messages->size(), 4u);

    ASSERT_EQ(f.peer.requests().size(), 2u);
    const auto second = f.body(1)["messages"];
    // The second request holds the prompt, the assistant's call and the tool result. The result
    // must name the id of the call it answers, so both carry call_1.
    ASSERT_EQ(second.size(), 3u);
    EXPECT_EQ(second[1]["role"], "assistant");
    EXPECT_EQ(second[1]["tool_calls"][0]["id"], "call_1");
    EXPECT_EQ(second[1]["tool_calls"][0]["function"]["name"], "add");
    EXPECT_EQ(second[2]["role"], "tool");
    EXPECT_EQ(second[2]["tool_call_id"], "call_1");
    EXPECT_EQ(f.body(0)["tools"][0]["function"]["name"], "add");
}

}  // namespace
}  // namespace velmora::kiln_agent::test

namespace velmora::kiln_agent::test {
namespace agent_stream_test {

// The hook is copied on its way into the runner, yet the tests read seen() from their own object
// afterwards, so copies of a ScriptedHook share one record. Leaving the hook out installs none,
// which is a case of its own and not the same as a hook that lets everything continue.
StreamRun run_with(Fixture& f, std::vector<DynamicTool> tools, std::optional<ScriptedHook> hook = std::nullopt,
                   std::uint64_t retries = 0) {
    auto agent = f.agent_with(std::move(tools));
    auto runner = AgentRunner::from_agent(agent, Message::user("go"));
    runner.max_invalid_tool_call_retries = retries;
    if (hook) runner.add_hook(*hook);
    return stream_run(StreamingPromptRequest(std::move(runner)));
}

// The stream puts its own "PromptError: " in front of the text the run gives. Only add is offered
// in the tests that use this, so both lists name it alone.
const std::string kUnknownNope =
    "error: PromptError: UnknownToolCall: model attempted to call unknown or disallowed tool `nope`. Available tools: "
    "[\"add\"]. Allowed tools for this turn: [\"add\"]";

TEST(AgentStream, structured_output_ends_on_the_output_tool) {
    Fixture f;
    // One answer is enough: the call of the output tool ends the run, so no second request is
    // made.
    f.peer.script({streamed_calls({{"final_result", R"({"a":1})"}})});
    auto b = f.builder();
    b.dynamic_tools({test_tool("add", f.log)})
        .output_schema(Value::parse(R"({"type":"object","properties":{"a":{"type":"integer"}},"required":["a"]})"))
        .output_mode(OutputMode::Tool);
    auto agent = std::move(b).build();
    auto run = stream_run(StreamingPromptRequest(AgentRunner::from_agent(agent, Message::user("go"))));
    // The output tool's fragments are streamed like those of other calls, but no "call" or
    // "tool-result" item follows, since there is nothing to execute. Its arguments become the
    // final text.
    EXPECT_EQ(run.items, (std::vector<std::string>{"name:final_result", "args:{\"a\":1}", "completion-call:0",
                                                   "final-record", "final:{\"a\":1}"}));
    ASSERT_TRUE(run.final);
    EXPECT_EQ(run.final->output_tool_calls, 0u);
    ASSERT_EQ(run.final->content.size(), 1u);
    EXPECT_EQ(std::get<kiln_core::Text>(run.final->content[0]).text, "{\"a\":1}");
    const auto tools = f.body(0)["tools"];
    // The output tool is offered next to the ordinary ones and comes after them, hence index 1.
    ASSERT_EQ(tools.size(), 2u);
    EXPECT_EQ(tools[1]["function"]["name"], "final_result");
    // The tool log stays empty: add was offered but not called, and the output tool does not run
    // through it.
    EXPECT_TRUE(f.log->get().empty());
}

// A streamed call of a tool that is not offered, resolved by each verdict.
TEST(AgentStream, invalid_calls_by_verdict) {
    struct Case {
        std::string name;
        std::optional<InvalidToolCallAction> verdict;  // none: no hook at all
        std::uint64_t retries;
        std::vector<std::string> tail;  // the items after the first turn's
    };
    // What the stream shows depends on the verdict. The unknown name itself is never streamed.
    // Retry and skip give the turn's completion-call but no final-record, because the turn is
    // rolled back, and then the next turn. Redirect releases the call under its new name and the
    // turn goes on as a normal one, final-record included. Retry needs a budget, here 1; skip and
    // redirect work with 0. The remaining verdicts end in a single error item before any record.
    const std::vector<Case> cases = {
        {"no hooks", std::nullopt, 0, {kUnknownNope}},
        {"every hook continues", InvalidToolCallAction::cont(), 0, {kUnknownNope}},
        {"fail", InvalidToolCallAction::fail(), 0, {kUnknownNope}},
        {"retry without budget", InvalidToolCallAction::retry("use add"), 0, {kUnknownNope}},
        {"retry", InvalidToolCallAction::retry("use add"), 1, {"completion-call:0", "text:ok", "completion-call:1", "final-record", "final:ok"}},
        {"skip", InvalidToolCallAction::skip("not here"), 0,
         {"completion-call:0", "tool-result:{minted}=not here", "text:ok", "completion-call:1", "final-record", "final:ok"}},
        {"redirect", InvalidToolCallAction::redirect("add"), 0,
         {"name:add", "args:{\"x\":1}", "completion-call:0", "final-record", "call:add", "tool-call:add {\"x\":1}",
          "tool-result:call_1=add:{\"x\":1}", "text:ok", "completion-call:1", "final-record", "final:ok"}},
        {"cancel", InvalidToolCallAction::cancel("halt"), 0, {"error: PromptError: PromptCancelled: halt"}},
    };
    for (const auto& c : cases) {
        Fixture f;
        // Both answers are scripted for each case, though the failing verdicts stop after the
        // first and leave "ok" unused.
        f.peer.script({streamed_calls({{"nope", R"({"x":1})"}}), streamed_text({"ok"})});
        std::optional<ScriptedHook> hook;
        if (c.verdict) hook.emplace(ScriptedHook::Script{.invalid = {*c.verdict}});
        auto run = run_with(f, {test_tool("add", f.log)}, hook, c.retries);
        // A call surfaced from its name fragment carries a freshly minted 21-character id.
        for (auto& item : run.items) {
            // "tool-result:" is 12 characters long and the minted id 21, so "=not here" must begin
            // at 12 + 21 = 33. An id of another length leaves the item as it is, and the
            // comparison below fails.
            if (item.rfind("tool-result:", 0) == 0 && item.find("=not here") == 33) item = "tool-result:{minted}=not here";
        }
        EXPECT_EQ(run.items, c.tail) << c.name;
        if (c.name == "retry" || c.name == "skip") {
            // The rolled-back turn is in the second request, its call answered.
            const auto msgs = f.body(1)["messages"];
            // The prompt, the assistant message with the rejected call, and its answer. The call
            // stays in the history and gets a result under the same id, with the hook's text as
            // its content.
            ASSERT_EQ(msgs.size(), 3u) << c.name;
            EXPECT_EQ(msgs[1]["tool_calls"][0]["function"]["name"], "nope");
            EXPECT_EQ(msgs[2]["tool_call_id"], msgs[1]["tool_calls"][0]["id"]);
            EXPECT_EQ(msgs[2]["content"], c.name == "retry" ? "use add" : "not here") << c.name;
        }
        if (c.name == "skip") EXPECT_TRUE(f.log->get().empty());
    }
}

TEST(AgentStream, argument_fragments_wait_for_the_name) {
    auto answer = [] {
        // The arguments arrive in two pieces before the name does. Nothing can be judged or shown
        // until the name is known, so the pieces have to be held back.
        return sse({args_piece(0, "{\"q\":"), args_piece(0, "1}"), name_piece(0, "call_9", "nope"),
                    chunk(njson::object(), "tool_calls"), usage_chunk(1, 1)});
    };
    {
        Fixture f;
        f.peer.script({answer(), streamed_text({"ok"})});
        ScriptedHook hook({.invalid = {InvalidToolCallAction::skip("gone")}});
        auto run = run_with(f, {test_tool("add", f.log)}, hook);
        ASSERT_GE(run.items.size(), 2u);
        EXPECT_EQ(run.items[0], "completion-call:0");
        EXPECT_EQ(run.items[1].rfind("tool-result:", 0), 0u);  // under a freshly minted id
        // The minted id differs from run to run, so only the length is checked: 17 characters of
        // fixed text plus 21 for the id.
        EXPECT_EQ(run.items[1].size(), std::string("tool-result:=gone").size() + 21);
        // The hook is asked once the call is complete and sees the two pieces joined into {"q":1}.
        EXPECT_EQ(hook.seen()[0], "invalid:nope {\"q\":1}");
        EXPECT_EQ(run.items.back(), "final:ok");
    }
    {
        Fixture f;
        f.peer.script({answer(), streamed_text({"ok"})});
        ScriptedHook hook({.invalid = {InvalidToolCallAction::redirect("add")}});
        auto run = run_with(f, {test_tool("add", f.log)}, hook);
        ASSERT_GE(run.items.size(), 3u);
        // After the redirect the name goes out first, then the held pieces in the order they came
        // and still as two items, not merged into one.
        EXPECT_EQ((std::vector<std::string>(run.items.begin(), run.items.begin() + 3)),
                  (std::vector<std::string>{"name:add", "args:{\"q\":", "args:1}"}));
        EXPECT_EQ(run.items.back(), "final:ok");
    }
}

TEST(AgentStream, text_hook_cancels_on_the_third_delta) {
    Fixture f;
    f.peer.script({streamed_text({"a", "b", "c", "d"})});
    ScriptedHook hook({.cancel_text_delta = 3});
    auto run = run_with(f, {}, hook);
    // The hook sees a delta before the reader does: the third is cancelled, so "c" is not shown,
    // and the error takes its place.
    EXPECT_EQ(run.items, (std::vector<std::string>{"text:a", "text:b", "error: PromptError: PromptCancelled: enough text"}));
    // The hook is given the new delta and the text so far, shown here as delta|total.
    EXPECT_EQ(hook.seen()[1], "text:b|ab");
}

TEST(AgentStream, model_turn_verdicts) {
    {
        Fixture f;
        f.peer.script({streamed_text({"first"}), streamed_text({"second"})});
        ScriptedHook hook({.turns = {ModelTurnAction::retry("shorter")}});
        auto run = run_with(f, {}, hook);
        // Text already streamed cannot be taken back, so the reader gets "turn-retried:1" to know
        // that "first" no longer counts. The retried turn has a completion-call record but no
        // final-record, and the final text comes from the second turn alone.
        EXPECT_EQ(run.items, (std::vector<std::string>{"text:first", "completion-call:0", "turn-retried:1", "text:second",
                                                       "completion-call:1", "final-record", "final:second"}));
        const auto msgs = f.body(1)["messages"];
        EXPECT_EQ(msgs.back()["content"], "shorter");
    }
    {
        Fixture f;
        f.peer.script({streamed_text({"first"})});
        ScriptedHook hook({.turns = {ModelTurnAction::cancel("no more")}});
        auto run = run_with(f, {}, hook);
        // On a cancel the turn's final-record is still given before the error, unlike on a retry.
        EXPECT_EQ(run.items, (std::vector<std::string>{"text:first", "completion-call:0", "final-record",
                                                       "error: PromptError: PromptCancelled: no more"}));
    }
}

TEST(AgentStream, broken_streams_end_with_one_error_and_keep_usage) {
    struct Case {
        std::string name;
        Transcript second;
        std::string last;
    };
    // Each case breaks the second turn in its own way. The malformed arguments are reported with
    // the JSON parser's position: "{" ends after column 1 while the object is still open, and
    // "{}x" is complete after two characters, so the extra one is at column 3.
    const std::vector<Case> cases = {
        {"cut without a terminal record", sse({chunk({{"content", "a"}})}, false),
         "error: CompletionError: ResponseError: provider stream ended without a terminal record; treating the turn as truncated"},
        {"truncated arguments", streamed_calls({{"add", "{"}}),
         "error: CompletionError: ResponseError: tool call `add` arrived with malformed JSON input: EOF while parsing an object at line 1 column 1"},
        {"arguments with trailing text", streamed_calls({{"add", "{}x"}}),
         "error: CompletionError: ResponseError: tool call `add` arrived with malformed JSON input: trailing characters at line 1 column 3"},
        {"unknown tool", streamed_calls({{"nope", "{}"}}), kUnknownNope},
    };
    for (const auto& c : cases) {
        Fixture f;
        // The first turn is a whole one, its arguments being the JSON value null. That gives each
        // case a tool that ran and a usage that must outlive the later failure.
        f.peer.script({streamed_calls({{"add", "null"}}), c.second});
        auto agent = f.agent_with({test_tool("add", f.log)});
        auto runner = AgentRunner::from_agent(agent, Message::user("go"));
        runner.usage_slot = std::make_shared<UsageSlot>();
        // The runner is moved into the request below, so a second owner of the slot is kept here.
        // A run that ends in an error has no final response to carry its usage, and the slot is
        // where it can still be read.
        auto slot = runner.usage_slot;
        auto run = stream_run(StreamingPromptRequest(std::move(runner)));
        ASSERT_FALSE(run.items.empty());
        EXPECT_EQ(run.items.back(), c.last) << c.name;
        // Counts the items that start with "error": the failure is reported once, and being the
        // last item as well, nothing follows it.
        EXPECT_EQ(std::count_if(run.items.begin(), run.items.end(), [](const std::string& s) { return s.rfind("error", 0) == 0; }), 1)
            << c.name;
        EXPECT_EQ(slot->get().input_tokens, 10u) << c.name;  // the first turn's tokens
        EXPECT_EQ(f.log->get(), (std::vector<std::string>{"start:add", "end:add"})) << c.name;
    }
}

// A raw source the provider adapters never produce: text after the final record.
class ScriptedModel final : public kiln_core::CompletionModel {
public:
    explicit ScriptedModel(std::vector<kiln_core::RawStreamingChoice> items) : items_(std::move(items)) {}
    // The body has no co_await or co_return, so this is an ordinary function that throws at the
    // call itself. A streamed run must not come here.
    asio::awaitable<kiln_core::CompletionResponse> completion(kiln_core::CompletionRequest) override {
        throw CompletionError::provider("no whole answers here");
    }
    asio::awaitable<std::unique_ptr<kiln_core::StreamingCompletionResponse>> stream(kiln_core::CompletionRequest) override {
        struct Raw final : kiln_core::RawStream {
            std::vector<kiln_core::RawStreamingChoice> items;
            std::size_t i = 0;
            asio::awaitable<std::optional<Result>> next() override {
                // An empty optional marks the end of the raw stream. The index is kept in the
                // object, so each call of next() gives the following item.
                if (i >= items.size()) co_return std::nullopt;
                co_return Result(items[i++]);
            }
        };
        auto raw = std::make_unique<Raw>();
        // Copies the items instead of moving them, so each call of stream() plays the script from
        // the start.
        raw->items = items_;
        co_return kiln_core::StreamingCompletionResponse::stream(co_await asio::this_coro::executor, "scripted", std::move(raw));
    }

private:
    std::vector<kiln_core::RawStreamingChoice> items_;
};

TEST(AgentStream, content_after_the_final_record) {
    kiln_core::Usage u;
    u.input_tokens = 4;
    // The last delta is empty, yet it counts as content after the final record: its arrival is
    // what matters, not its length.
    auto model = std::make_shared<ScriptedModel>(std::vector<kiln_core::RawStreamingChoice>{
        kiln_core::raw::TextDelta{"hi"}, kiln_core::StreamFinal::make("scripted", u), kiln_core::raw::TextDelta{""}});
    auto agent = AgentBuilder::for_model(model, "m").build();
    auto runner = AgentRunner::from_agent(agent, Message::user("go"));
    runner.usage_slot = std::make_shared<UsageSlot>();
    auto slot = runner.usage_slot;
    auto run = stream_run(StreamingPromptRequest(std::move(runner)));
    EXPECT_EQ(run.items, (std::vector<std::string>{
                             "text:hi", "completion-call:0",
                             "error: CompletionError: ResponseError: provider stream emitted visible assistant content after its final response"}));
    // The final record had already brought its 4 tokens when the stream broke, and they are kept
    // although the run ends in an error.
    EXPECT_EQ(slot->get().input_tokens, 4u);
}

}  // namespace
}  // namespace velmora::kiln_agent::test

namespace velmora::kiln_agent::test {
namespace agent_stream_test {

// A reader that drops the stream while the model goes quiet between deltas
// lets go of the model's connection at once, not at the model's next delta.
TEST(AgentStream, a_dropped_stream_closes_the_model_connection) {
    Fixture f;
    auto t = streamed_text({"first", "never"});
    // Keeps the piece that holds "first" and cuts off the rest, so neither "never" nor the end of
    // the answer is ever sent.
    t.pieces.resize(1);
    // Then only comments, which make no item, for as long as the client stays.
    t.endless = velmora::test::Transcript::Piece{": ping\n\n", 50};
    f.peer.script({t});
    auto agent = f.agent_with({});
    // A coroutine lambda reaches its captures through the lambda object, which is a temporary
    // here. It lives until this whole statement ends, and run_async returns only with the result,
    // so the captures stay valid.
    const std::string first = velmora::test::run_async([&]() -> asio::awaitable<std::string> {
        auto s = co_await StreamingPromptRequest(AgentRunner::from_agent(agent, Message::user("go"))).send();
        std::string seen;
        while (auto item = co_await s->next()) {
            seen = describe(*item);
            if (seen.starts_with("text:")) break;
        }
        // Dropped only once the peer is in its endless part.
        const std::size_t at_first = f.peer.body_bytes_written();
        asio::steady_timer pause(co_await asio::this_coro::executor);
        // Waits for the peer to write at least one more byte after the first delta, looking every
        // 5 ms and for at most 4000 rounds, about 20 seconds. The stream s is still held during
        // this and is destroyed when the coroutine returns.
        for (int i = 0; i < 4000 && f.peer.body_bytes_written() == at_first; ++i) {
            pause.expires_after(std::chrono::milliseconds(5));
            co_await pause.async_wait(asio::use_awaitable);
        }
        co_return seen;
    }());
    EXPECT_EQ(first, "text:first");
    ASSERT_EQ(f.peer.requests().size(), 1u);
    // With the connection open the peer would go on writing its comments and the byte count would
    // keep growing; a count that stands still shows that the client has let go.
    EXPECT_TRUE(velmora::test::settles([&] { return f.peer.body_bytes_written(); }))
        << "the model's answer is still being read";
}


// A stream dropped while its turn's calls run side by side stops those calls
// and lets its round go only once they have ended: none goes on to finish
// into a round that is gone.
TEST(AgentStream, a_dropped_stream_stops_the_calls_running_side_by_side) {
    Fixture f;
    f.peer.script({streamed_calls({{"a", "{}"}, {"b", "{}"}, {"c", "{}"}}), streamed_text({"never"})});
    auto agent = f.agent_with({test_tool("a", f.log, 300), test_tool("b", f.log, 300), test_tool("c", f.log, 300)});
    velmora::test::run_async([&]() -> asio::awaitable<void> {
        auto runner = AgentRunner::from_agent(agent, Message::user("go"));
        // Allows all three calls at once. With a lower limit the running count could not reach 3,
        // and the wait below would only run out.
        runner.tool_concurrency(3);
        auto s = co_await StreamingPromptRequest(std::move(runner)).send();
        int calls = 0;
        while (calls < 3) {
            auto item = co_await s->next();
            if (!item) break;
            // Counts the items that announce a call. "tool-call:" items do not match, as the
            // prefix has to stand at the start.
            if (describe(*item).starts_with("call:")) ++calls;
        }
        asio::steady_timer pause(co_await asio::this_coro::executor);
        // The announcement of a call comes before its body has necessarily begun, so this waits,
        // for at most 400 rounds of 5 ms or 2 seconds, until all three are running. Dropped
        // earlier, the stream might stop calls that had not started, and their start lines would
        // be missing below.
        for (int i = 0; i < 400 && f.log->running.load() < 3; ++i) {
            pause.expires_after(std::chrono::milliseconds(5));
            co_await pause.async_wait(asio::use_awaitable);
        }
    }());
    EXPECT_EQ(f.log->peak.load(), 3);
    // Past the calls' own end: had they gone on, they would have logged it.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    // Three starts and no end: the calls were under way when the stream went, and none of them got
    // to its last step.
    EXPECT_EQ(f.log->get(), (std::vector<std::string>{"start:a", "start:b", "start:c"}));
    EXPECT_EQ(f.log->running.load(), 3) << "the stopped calls never reach their end";
    // The round never finished, so the second scripted answer was not asked for.
    EXPECT_EQ(f.peer.requests().size(), 1u);
}

// The model request leaves as the stream is handed out: what the reader does
// before its first read (events, timers) no longer holds it back. Read
// afterwards, the stream still gives the whole answer.
TEST(AgentStream, the_request_leaves_before_the_first_read) {
    Fixture f;
    f.peer.script({streamed_text({"Hel", "lo"})});
    auto agent = f.agent_with({});
    std::size_t before_read = 0;
    const std::string text = velmora::test::run_async([&]() -> asio::awaitable<std::string> {
        auto s = co_await StreamingPromptRequest(AgentRunner::from_agent(agent, Message::user("go"))).send();
        asio::steady_timer pause(co_await asio::this_coro::executor);
        // Awaiting the timer gives the request a chance to go out while nothing reads the stream.
        // The loop ends as soon as the peer has it, or after 400 rounds of 5 ms, about 2 seconds.
        for (int i = 0; i < 400 && f.peer.requests().empty(); ++i) {
            pause.expires_after(std::chrono::milliseconds(5));
            co_await pause.async_wait(asio::use_awaitable);
        }
        // Taken before the first next(), so that a request sent only on reading would show up as
        // 0.
        before_read = f.peer.requests().size();
        std::string seen;
        while (auto item = co_await s->next()) {
            const std::string d = describe(*item);
            // Cuts off the five characters of "text:" and joins the deltas, "Hel" and "lo", into
            // "Hello". The "final:" item has another prefix and does not add the answer a second
            // time.
            if (d.starts_with("text:")) seen += d.substr(5);
        }
        co_return seen;
    }());
    EXPECT_EQ(before_read, 1u);
    EXPECT_EQ(text, "Hello");
    // Still one request: reading later picks up the answer already on its way and does not ask
    // again.
    EXPECT_EQ(f.peer.requests().size(), 1u);
}

}  // namespace
}  // namespace velmora::kiln_agent::test
