// The hook stack as one hook: model selection, tool-call rewrites through
// nested resolution frames, completion-call patches, observation filters.
#include <gtest/gtest.h>

#include "agent_support.hpp"

namespace velmora::kiln_agent::test {
namespace agent_hook_test {

// Drives a HookStack as a run would, putting one question at a time to it and checking the merged
// answer. Small hooks return a scripted action and log what they were shown, so the log proves
// what an earlier hook's answer changed for the next one. A cancel ends the question at once or
// outranks earlier answers, while uses and patches are carried on. Argument rewrites also travel
// through the HookContext, which keeps them only while a resolution frame for that call id is
// open. The last test runs a whole agent to show a cancel arriving before the first request.
class Select final : public AgentHook {
public:
    Select(ModelSelectionAction a, std::shared_ptr<std::vector<std::string>> seen) : a_(std::move(a)), seen_(std::move(seen)) {}
    ModelSelectionAction on_model_select(const ModelSelectContext& c) override {
        // Logs the model as left by the hooks before this one, with "-" when none is set.
        seen_->push_back(c.current ? c.current->model_name : "-");
        return a_;
    }

private:
    ModelSelectionAction a_;
    std::shared_ptr<std::vector<std::string>> seen_;
};

ModelHandle model(std::string name) { return std::make_shared<ModelDriver>(ModelDriver{std::nullopt, false, name, nullptr}); }

TEST(AgentHooks, model_selection_later_use_wins) {
    auto seen = std::make_shared<std::vector<std::string>>();
    HookStack s;
    s.push(Select(ModelSelectionAction::use(model("first")), seen));
    s.push(Select(ModelSelectionAction::use(model("second")), seen));
    // The first hook is shown "default" and answers "first"; the second is shown "first" and
    // answers "second", which becomes the stack's answer.
    auto a = s.on_model_select({model("default"), 1});
    EXPECT_EQ(a.kind, ModelSelectionAction::Kind::Use);
    EXPECT_EQ(a.model->model_name, "second");
    EXPECT_EQ(*seen, (std::vector<std::string>{"default", "first"}));
    // Pushed last, so the cancel has to override two uses that were already given.
    s.push(Select(ModelSelectionAction::cancel("no model"), seen));
    EXPECT_EQ(s.on_model_select({model("default"), 1}).kind, ModelSelectionAction::Kind::Cancel);
}

// Records its rewrite through the context, or answers by verdict.
class Rewriter final : public AgentHook {
public:
    Rewriter(std::optional<std::string> record, ToolCallAction verdict, std::shared_ptr<std::vector<std::string>> seen)
        : record_(std::move(record)), verdict_(std::move(verdict)), seen_(std::move(seen)) {}
    asio::awaitable<ToolCallAction> on_tool_call(HookContext& ctx, const ToolCallView& v) override {
        seen_->push_back(v.arguments);
        // Recording and the verdict are separate channels: a hook can change the arguments here
        // and still return cont or reject below.
        if (record_) ctx.record_tool_call_rewrite(v.internal_call_id, Value::parse(*record_));
        co_return verdict_;
    }

private:
    std::optional<std::string> record_;
    ToolCallAction verdict_;
    std::shared_ptr<std::vector<std::string>> seen_;
};

// Both ways of rewriting feed the next hook: {"x":0} becomes 1 by the first verdict, then 2 by the
// second hook's record, and the third hook sees 2 before it rejects.
TEST(AgentHooks, tool_call_rewrites_carry_forward) {
    auto seen = std::make_shared<std::vector<std::string>>();
    HookStack s;
    s.push(Rewriter(std::nullopt, ToolCallAction::rewrite(Value::parse(R"({"x":1})")), seen));
    s.push(Rewriter(R"({"x":2})", ToolCallAction::cont(), seen));
    s.push(Rewriter(std::nullopt, ToolCallAction::reject("no"), seen));
    HookContext ctx(0, std::nullopt);
    const std::string name = "t", id = "i1", args = R"({"x":0})", call = "c1";
    auto v = velmora::test::run_async(hook_tool_call(s, ctx, ToolCallView{name, id, args, call}));
    EXPECT_EQ(*seen, (std::vector<std::string>{R"({"x":0})", R"({"x":1})", R"({"x":2})"}));
    EXPECT_EQ(v.action.kind, ToolCallAction::Kind::Reject);
    // The reject has no room for the new arguments, so the last rewrite is reported beside it. The
    // context holds nothing afterwards because the frame closed with the resolution.
    ASSERT_TRUE(v.arguments_rewrite);
    EXPECT_EQ(v.arguments_rewrite->dump(), R"({"x":2})");
    EXPECT_TRUE(ctx.rewrites().empty());

    HookStack plain;
    plain.push(Rewriter(std::nullopt, ToolCallAction::rewrite(Value::parse("[1]")), seen));
    plain.push(Rewriter(std::nullopt, ToolCallAction::cont(), seen));
    auto w = velmora::test::run_async(hook_tool_call(plain, ctx, ToolCallView{name, id, args, call}));
    // When the final answer is itself a rewrite, the arguments sit in the action and the side
    // field stays empty.
    EXPECT_EQ(w.action.kind, ToolCallAction::Kind::Rewrite);
    EXPECT_EQ(w.action.arguments.dump(), "[1]");
    EXPECT_FALSE(w.arguments_rewrite);
}

TEST(AgentHooks, rewrite_frames_nest) {
    HookContext ctx(0, std::nullopt);
    ctx.record_tool_call_rewrite("id", Value::parse("0"));  // no open frame: dropped
    auto outer = ctx.begin_tool_call_resolution("id");
    ctx.record_tool_call_rewrite("id", Value::parse("1"));
    {
        // A second frame for the same id shadows the outer one: 2 is recorded here and leaves the
        // outer frame's 1 alone. finish() is called on an rvalue, so it uses the frame up.
        auto inner = ctx.begin_tool_call_resolution("id");
        ctx.record_tool_call_rewrite("id", Value::parse("2"));
        EXPECT_EQ(std::move(inner).finish()->dump(), "2");
    }
    {
        // This frame ends with the block and is never finished, so its 3 is discarded instead of
        // falling through to the outer frame.
        auto dropped = ctx.begin_tool_call_resolution("id");
        ctx.record_tool_call_rewrite("id", Value::parse("3"));
    }
    EXPECT_EQ(std::move(outer).finish()->dump(), "1");
    EXPECT_TRUE(ctx.rewrites().empty());
}

TEST(AgentHooks, completion_call_patches_and_observation) {
    auto patch = [](double t) {
        RequestPatch p;
        p.temperature = t;
        return CompletionCallAction::with_patch(p);
    };
    HookContext ctx(1, std::string("agent"));
    const Message prompt = Message::user("x");
    const std::vector<Message> history;
    auto ask = [&](HookStack& s) { return velmora::test::run_async(s.on_completion_call(ctx, CompletionCallView{prompt, history, 1})); };

    HookStack empty;
    EXPECT_EQ(ask(empty).kind, CompletionCallAction::Kind::Continue);
    EXPECT_FALSE(empty.observes(HookEventKind::TextDelta));

    HookStack s;
    // observe = false does not silence completion calls: both hooks are still asked, and 0.7
    // replaces 0.2 in the merged patch.
    s.push(ScriptedHook({.completion_calls = {patch(0.2)}, .observe = false}));
    s.push(ScriptedHook({.completion_calls = {patch(0.7)}, .observe = false}));
    auto a = ask(s);
    ASSERT_EQ(a.kind, CompletionCallAction::Kind::Patch);
    EXPECT_EQ(a.patch.temperature, 0.7);
    EXPECT_FALSE(s.observes(HookEventKind::TextDelta));

    HookStack blank;
    // A patch that sets no field is reported as Continue, so callers see Patch only when there is
    // something to apply.
    blank.push(ScriptedHook({.completion_calls = {CompletionCallAction::with_patch(RequestPatch{})}}));
    EXPECT_EQ(ask(blank).kind, CompletionCallAction::Kind::Continue);

    HookStack cancelled;
    cancelled.push(ScriptedHook({.completion_calls = {patch(0.2)}}));
    cancelled.push(ScriptedHook({.completion_calls = {CompletionCallAction::cancel("later")}}));
    auto c = ask(cancelled);
    EXPECT_EQ(c.kind, CompletionCallAction::Kind::Cancel);
    EXPECT_EQ(c.reason, "later");

    HookStack outer;
    // A stack is pushed as a single hook. The first one observes nothing, so the true answer below
    // must come from the second.
    outer.push(s);
    outer.push(cancelled);  // observes everything
    EXPECT_TRUE(outer.observes(HookEventKind::ReasoningDelta));
    EXPECT_EQ(HookContext(0, std::nullopt).run_id().size(), 21u);
}

// A delta is put only to the members that observe its kind: one that does not
// is never asked, so its answer (here a cancel) cannot end the stream.
TEST(AgentHooks, deltas_reach_only_the_hooks_that_observe_them) {
    HookContext ctx(1, std::string("agent"));
    // Would cancel on its first text delta if asked. The test reads calls back through this
    // variable after the push, as it does for the listening hook, so an empty log here is
    // meaningful.
    ScriptedHook deaf({.cancel_text_delta = 1, .observe = false});
    ScriptedHook listening({});
    HookStack s;
    s.push(deaf);
    s.push(listening);
    const std::string delta = "Hel", aggregated = "Hel";
    auto a = velmora::test::run_async(s.on_text_delta(ctx, TextDeltaView{delta, aggregated}));
    EXPECT_TRUE(a.is_continue());
    EXPECT_TRUE(deaf.seen().empty());
    EXPECT_EQ(listening.seen(), std::vector<std::string>{"text:Hel|Hel"});

    HookStack nested;
    nested.push(s);  // a stack observes what one of its members does
    ScriptedHook stopping({.cancel_text_delta = 1});
    // Comes after the inner stack, so the listening hook gets its second delta before this one
    // cancels.
    nested.push(stopping);
    auto b = velmora::test::run_async(nested.on_text_delta(ctx, TextDeltaView{delta, aggregated}));
    EXPECT_FALSE(b.is_continue());
    EXPECT_TRUE(deaf.seen().empty());
    EXPECT_EQ(listening.seen().size(), 2u);
}

TEST(AgentHooks, completion_call_cancel_ends_the_run_before_any_request) {
    Fixture f;
    // An answer is ready on the peer, so the zero request count comes from the cancel and not from
    // a lack of script.
    f.peer.script({whole_text("never")});
    auto agent = f.agent_with({});
    auto runner = AgentRunner::from_agent(agent, Message::user("go"));
    runner.add_hook(ScriptedHook({.completion_calls = {CompletionCallAction::cancel("tool finish")}}));
    EXPECT_EQ(std::get<std::string>(prompt_run(std::move(runner))), "PromptCancelled: tool finish");
    EXPECT_EQ(f.request_count(), 0u);
}

}  // namespace
}  // namespace velmora::kiln_agent::test
