// Loop monitors through "loop_start" and "loop_stop" as the main agent calls
// them: a scripted built-in target (matching or not, failing, two text parts,
// an image, a call that lasts until it is cancelled), the gate in the chat's
// room, signals read from the woken rounds' messages, and the panel's lists.
#include <fmt/format.h>

#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <regex>

#include "ai/session/tool_cancel.hpp"
#include "ai/tools/tool_collect.hpp"
#include "ai/tools/wake/tool_loop.hpp"
#include "local_shell_fixture.hpp"
#include "support/log_capture.hpp"

namespace velmora::test {
namespace loop_test {

using nlohmann::json;
namespace ka = kiln_agent;

// A built-in tool whose answers the test scripts, one per call; the last one repeats.
class Scripted final : public ToolBase {
public:
    // Text and Error are a plain success and a failure. TwoParts and Image succeed with output
    // that is not a single text. UntilCancelled stays in progress until its own call's token
    // fires.
    enum class Kind { Text, Error, TwoParts, Image, UntilCancelled };
    struct Answer {
        Kind kind = Kind::Text;
        std::string text;
    };
    // Lives behind a shared pointer, because calls still in progress use it apart from the tool
    // object. The mutex guards the answers and the recorded arguments; the two counters are atomic
    // since they change outside the lock.
    struct State {
        std::mutex mu;
        std::deque<Answer> answers;
        std::vector<json> args;
        std::atomic<int> running{0};
        std::atomic<int> most{0};
        std::shared_ptr<const ChatSessionCacheManager> sessions;
    };

    Scripted(std::string name, std::vector<Answer> answers, std::shared_ptr<const ChatSessionCacheManager> sessions)
        : name_(std::move(name)) {
        state_->answers.assign(answers.begin(), answers.end());
        state_->sessions = std::move(sessions);
    }
    std::int16_t tool_id() const override { return AiToolId::from_name(name_); }
    // The handler captures the state and not this object, so it stays valid even if the Scripted
    // object goes first. Tools made from the same object share one script and one record.
    ka::DynamicTool as_kiln_tool(DonePushRef) const override {
        auto st = state_;
        return ka::DynamicTool(name_, "scripted", ka::Value::parse(R"({"type":"object"})"),
                               [st](ka::Value args, ka::ToolContext& ctx) -> boost::asio::awaitable<ka::ToolOutcome> {
                                   co_return co_await answer(st, std::move(args), ctx);
                               });
    }
    // Gives a copy taken under the lock, since calls may be added while a test is reading.
    std::vector<json> calls() const {
        std::lock_guard lock(state_->mu);
        return state_->args;
    }
    int most_at_once() const { return state_->most; }
    // Replaces whatever is left of the script but keeps the recorded calls. The list must not be
    // empty, because each call reads the front answer.
    void script(std::vector<Answer> answers) {
        std::lock_guard lock(state_->mu);
        state_->answers.assign(answers.begin(), answers.end());
    }

private:
    static boost::asio::awaitable<ka::ToolOutcome> answer(std::shared_ptr<State> st, ka::Value args,
                                                          ka::ToolContext& ctx) {
        const int now = ++st->running;
        // Raises the maximum without a lock. A failed exchange loads the current value into m and
        // compares again: with most at 1 and now at 2 it stores 2, but if another call has stored
        // 3 meanwhile, 2 > 3 ends the loop.
        for (int m = st->most; now > m && !st->most.compare_exchange_weak(m, now);) {
        }
        Answer a;
        {
            // The lock covers just this block, so it is free again before the wait below. Holding
            // it there would block calls() for as long as the call lasts.
            std::lock_guard lock(st->mu);
            // Recorded before the answer is worked out, so calls() already counts a call that is
            // still waiting. The cancelling tests rely on this to know that a call has begun.
            st->args.push_back(args.raw());
            a = st->answers.front();
            // The last answer is never removed: a script of "a" and "b" answers a, b, b and so on.
            if (st->answers.size() > 1) st->answers.pop_front();
        }
        ka::ToolOutcome out = ka::ToolOutcome::success(ka::ToolOutput::text(a.text));
        switch (a.kind) {
            case Kind::Text: break;
            case Kind::Error: out = ka::ToolOutcome::failed(kiln_core::ToolExecutionError(kiln_core::ToolErrorKind::Other, a.text)); break;
            case Kind::TwoParts:
                out = ka::ToolOutcome::success(kiln_core::ToolOutput{
                    {kiln_core::ToolResultContent::text("a"), kiln_core::ToolResultContent::text("b")}});
                break;
            case Kind::Image:
                out = ka::ToolOutcome::success(kiln_core::ToolOutput{{kiln_core::Image{}}});
                break;
            case Kind::UntilCancelled: {
                // As a real target does: its call's token, found under the id it was given.
                const auto* run = run_context_of(ctx);
                // Without a token under that id the call returns at once instead of waiting.
                auto token = get_token(*st->sessions, *run, args.raw().value("__internal_call_id", ""));
                if (token) co_await token->wait();
                // The text matches the usual pattern READY on purpose, so a loop that still
                // examined an abandoned call's answer would send a signal.
                out = ka::ToolOutcome::success(ka::ToolOutput::text("late READY"));
                break;
            }
        }
        // Counted down after the wait, so a waiting call still counts as running and an
        // overlapping one would raise the maximum.
        --st->running;
        co_return out;
    }
    static std::optional<CancellationToken> get_token(const ChatSessionCacheManager& sessions, const AiRunContext& run,
                                                      const std::string& call_id) {
        return sessions.get_tool_cancel(run.req_id, run.run_id, call_id);
    }

    std::string name_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// As the pool's tools answer: their text as the call's one output item.
ka::ToolOutcome mcp_text(ka::ToolContext& ctx, std::string text) {
    WrapItems items;
    // The item is made from the text before the last line moves it away.
    items.push_back(WrapItem::wrap_item(std::nullopt, text));
    publish_items(ctx, std::move(items));
    return ka::ToolOutcome::success(ka::ToolOutput::text(std::move(text)));
}

// Starts without tools, and tests add to the list after SetUp. It is read afresh on each collect,
// so those additions are found.
class EmptyPool final : public McpToolSource {
public:
    std::vector<ka::DynamicTool> tools;
    std::vector<ka::DynamicTool> collect_kiln_tools() const override { return tools; }
};

// Adds the two loop tools to the shell fixture, with a scripted "web_fetch" as the usual target.
// Woken rounds run no model: their messages are recorded, and woken() is how the tests see what a
// loop signalled.
class Loops : public LocalShell {
protected:
    void SetUp() override {
        LocalShell::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        target = std::make_shared<Scripted>("web_fetch", std::vector<Scripted::Answer>{{Scripted::Kind::Text, "first READY"}},
                                            sessions);
        pool = std::make_shared<EmptyPool>();
        ToolLoopStart::Parts p{wake, manager, daemon, sessions, gate,
                               [pool = pool]() -> std::shared_ptr<const McpToolSource> { return pool; },
                               std::chrono::milliseconds(20)};
        start_tool = std::make_shared<ToolLoopStart>(std::move(p));
        stop_tool = std::make_shared<ToolLoopStop>(wake, manager, daemon, sessions);
        // Stands in for a real round and keeps just the message. It captures the record by shared
        // pointer and not the fixture, so the runner does not depend on the fixture's lifetime.
        wake->set_round_runner([st = rounds_](std::string, std::shared_ptr<const ReqChatContext> request)
                                   -> boost::asio::awaitable<void> {
            std::lock_guard lock(st->mu);
            st->messages.push_back(request->message);
            co_return;
        });
    }
    void TearDown() override {
        // Loops are stopped while the base's objects still exist. The bus is null when SetUp
        // stopped early, which is why an empty list stands in for it.
        for (const auto& s : wake ? wake->list("chat-1") : std::vector<WakeSource>{}) wake->stop("chat-1", s.id);
        LocalShell::TearDown();
    }

    std::shared_ptr<AiRunContext> open_with_tools(const std::string& req_id, ConfirmMode mode = ConfirmMode::Silent) {
        return open(req_id, mode, 0, "chat-1", ToolList{target, list});
    }
    // Returns when the start has its outcome, so a test that must act in the meantime runs it on
    // another thread. An empty call_id sends no id, and with_token false registers no token for
    // the call.
    ka::ToolOutcome start_call(const std::shared_ptr<AiRunContext>& run, json args, const std::string& call_id = "call-1",
                               bool with_token = true) {
        if (with_token) sessions->insert_tool_cancel(run->req_id, run->run_id, call_id);
        if (!call_id.empty()) args["__internal_call_id"] = call_id;
        ka::ToolContext ctx;
        ctx.insert(RunContextRef(run));
        return run_async(start_tool->as_kiln_tool(nullptr).execute(args.dump(), ctx));
    }
    ka::ToolOutcome stop_call(const std::shared_ptr<AiRunContext>& run, json args) {
        ka::ToolContext ctx;
        ctx.insert(RunContextRef(run));
        return run_async(stop_tool->as_kiln_tool(nullptr).execute(args.dump(), ctx));
    }
    // Valid arguments with single members replaced by extra: watch({{"interval_seconds", 4}})
    // changes the 5 and keeps the rest. The title has blanks around it so that trimming shows in
    // the results.
    static json watch(json extra = json::object()) {
        json a = {{"tool", "web_fetch"}, {"title", "  watch the page  "}, {"wake_pattern", "READY"}, {"interval_seconds", 5}};
        a.update(extra);
        return a;
    }
    static std::string loop_id_of(const std::string& text) {
        std::smatch m;
        // Matches only at the start of the text and needs the blank after the id, so "loop_id=3f2a
        // x" gives 3f2a. An answer of another shape gives an empty string.
        if (!std::regex_search(text, m, std::regex("^loop_id=([0-9a-f]+) "))) return "";
        return m[1];
    }
    std::string woken() {
        std::lock_guard lock(rounds_->mu);
        std::string all;
        for (const auto& m : rounds_->messages) all += m + "\n";
        return all;
    }
    // The chat idle, so that every signal wakes it at once.
    void end_round(const std::string& req_id) {
        // The request is removed before the bus is told, so the chat no longer holds it when the
        // bus handles the end of the round.
        sessions->remove(req_id);
        wake->on_round_end("chat-1");
    }

    struct Rounds {
        std::mutex mu;
        std::vector<std::string> messages;
    };
    std::shared_ptr<Rounds> rounds_ = std::make_shared<Rounds>();
    std::shared_ptr<Scripted> target;
    std::shared_ptr<EmptyPool> pool;
    std::shared_ptr<ToolLoopStart> start_tool;
    std::shared_ptr<ToolLoopStop> stop_tool;
    LogCapture logs;
};

TEST_F(Loops, ALoopAnswersWithItsFirstCallThenSignalsMatchingLinesUntilStopped) {
    // The first answer is used up by the start itself. Of the repeats, the second matches nothing,
    // the third matches on two of its three lines, and the fourth is quiet from then on.
    target->script({{Scripted::Kind::Text, "first READY"},
                    {Scripted::Kind::Text, "nothing here"},
                    {Scripted::Kind::Text, "a READY\nb\nc READY"},
                    {Scripted::Kind::Text, "quiet"}});
    auto run = open_with_tools("r1");
    const auto out = start_call(run, watch());
    ASSERT_FALSE(out.error) << out.error->what();
    const std::string text = model_text(out);
    const std::string id = loop_id_of(text);
    ASSERT_FALSE(id.empty()) << text;
    // The text has the trimmed title and ends with the first answer in full, although that answer
    // matches the pattern too.
    EXPECT_EQ(text, fmt::format("loop_id={} 循环监控「watch the page」已转入后台：每 5 秒调用一次 web_fetch，返回中任一整行命中 "
                                "/READY/ 时会以 [后台唤醒] 新消息叫醒你并附上命中的行，调用失败也会叫醒你并自动停止。目标达成后用 "
                                "loop_stop 停掉它。首次调用返回：\nfirst READY",
                                id));
    auto source = wake->get("chat-1", id);
    ASSERT_TRUE(source);
    EXPECT_EQ(source->kind, WakeSourceKind::Loop);
    EXPECT_EQ(source->title, "watch the page");
    ASSERT_TRUE(eventually([&] { return !of_type(75).empty(); }));
    // A loop is listed in the same form as a background process: its title stands as the command
    // and its id as the process id, while pid, directory and shell are null.
    EXPECT_EQ(of_type(75).back()["daemons"],
              (json::array({{{"tty", false}, {"output", ""}, {"command", "watch the page"},
                             {"startedMs", source->started_at}, {"pid", nullptr}, {"cwd", nullptr},
                             {"processId", id}, {"shellId", nullptr}}})));

    // Ends the round that started the loop, so that its signals can wake the chat.
    end_round("r1");
    ASSERT_TRUE(eventually([&] { return woken().find("c READY") != std::string::npos; }, std::chrono::seconds(20)));
    // One signal carries both matching lines in their order and drops the line "b" between them.
    EXPECT_NE(woken().find("web_fetch 返回命中 wake_pattern：\na READY\nc READY\n"), std::string::npos) << woken();
    EXPECT_EQ(woken().find("first READY"), std::string::npos) << "the first call's text goes to the model only";
    EXPECT_EQ(woken().find("nothing here"), std::string::npos);

    // Every call has its own fresh id and nothing else when no args were given.
    ASSERT_TRUE(eventually([&] { return target->calls().size() >= 4; }, std::chrono::seconds(20)));
    std::set<std::string> ids;
    for (const auto& a : target->calls()) {
        // The loop was started without args, so the call's own id is the sole member.
        ASSERT_EQ(a.size(), 1u) << a;
        ids.insert(a["__internal_call_id"].get<std::string>());
    }
    EXPECT_EQ(ids.size(), target->calls().size());
    // The first call too has an id of its own and does not borrow the one of the loop_start call.
    EXPECT_FALSE(ids.count("call-1"));
    EXPECT_EQ(target->most_at_once(), 1) << "calls of one loop never overlap";

    // The request that started the loop is gone by now. Another request of the same chat may stop
    // it.
    auto later = open_with_tools("r2");
    const auto stopped = stop_call(later, {{"loop_id", id}, {"reason", "page is up"}});
    ASSERT_FALSE(stopped.error) << stopped.error->what();
    EXPECT_EQ(model_text(stopped),
              fmt::format("已停止循环监控「watch the page」 loop_id={}（原因：page is up），之后它不会再唤醒你", id));
    EXPECT_FALSE(wake->get("chat-1", id));
    // The bus forgets the loop at once, but the log line is waited for, since the running loop may
    // reach its end a little later. It must appear exactly once.
    ASSERT_TRUE(eventually([&] { return logs.count(fmt::format("[ai] 循环监控已停止 chat_id=chat-1 loop_id={}", id)) == 1; },
                           std::chrono::seconds(20)));
    // A second stop is an error, because the id is no longer among the running loops.
    const auto again = stop_call(later, {{"loop_id", id}, {"reason", "again"}});
    ASSERT_TRUE(again.error);
    EXPECT_NE(std::string(again.error->what()).find(fmt::format("loop_id={} is not among this chat's running loops", id)),
              std::string::npos);
    EXPECT_TRUE(eventually([&] { return of_type(75).back()["daemons"].empty(); }));
}

TEST_F(Loops, SentArgumentsReachTheTargetWithTheCallsOwnId) {
    auto run = open_with_tools("r1");
    // Members whose keys sort before and after the id's, and one of that name
    // deeper down, which is the target's own and stays.
    const json sent = {{"url", "http://127.0.0.1/x"},
                       {"A", json::array({1, 2.5, json{{"k", "ж\"q"}}})},
                       {"Z", nullptr},
                       {"nested", {{"__internal_call_id", "kept"}}},
                       {"__internal_call_id", "sent"}};
    // Erases the top-level member alone, so the nested one of the same name is still expected at
    // the target.
    json want = sent;
    want.erase("__internal_call_id");
    const auto out = start_call(run, watch({{"args", sent}}));
    ASSERT_FALSE(out.error) << out.error->what();
    // Two calls are enough to cover both the one made by the start and a repeat made by the loop.
    ASSERT_TRUE(eventually([&] { return target->calls().size() >= 2; }, std::chrono::seconds(20)));
    for (auto a : target->calls()) {
        EXPECT_NE(a["__internal_call_id"], "sent");
        a.erase("__internal_call_id");
        // With the call's id taken out, the rest must equal what was sent, including the null
        // member, the fraction and the quote inside a string.
        EXPECT_EQ(a, want);
    }
    EXPECT_NE(target->calls()[0]["__internal_call_id"], target->calls()[1]["__internal_call_id"]);
}

TEST_F(Loops, RefusedStartsRegisterNothingAndCallNothing) {
    auto manual = open("r-manual", ConfirmMode::Manual, 0, "chat-1", ToolList{target, list});
    auto run = open_with_tools("r1");
    // A run whose request the session store does not know, for the "unknown req_id" case.
    auto orphan_run = orphan("r-gone");
    auto readonly = std::make_shared<Scripted>("shell_readonly", std::vector<Scripted::Answer>{{}}, sessions);
    // This request does list the tool, yet a loop must refuse it as unknown, so being in the
    // request's list is not enough.
    auto other_kinds = open("r-other", ConfirmMode::Silent, 0, "chat-1", ToolList{readonly});
    struct Case {
        std::string name;
        std::shared_ptr<AiRunContext> run;
        json args;
        // Matched as a part of the message, since several messages go on with parser text or a run
        // id.
        std::string error;
        std::string call_id = "c";
        bool token = true;
    } cases[] = {
        {"no pattern", run, {{"tool", "web_fetch"}, {"title", "t"}, {"interval_seconds", 5}}, "failed to parse tool arguments: "},
        {"fraction", run, watch({{"interval_seconds", 5.5}}), "failed to parse tool arguments: "},
        {"negative", run, watch({{"interval_seconds", -5}}), "failed to parse tool arguments: "},
        {"no call id", run, watch(), "internal_call_id of the tool call is missing", ""},
        {"blank title", run, watch({{"title", "  "}}), "title is empty"},
        {"blank tool", run, watch({{"tool", " "}}), "tool is empty"},
        {"array args", run, watch({{"args", {1}}}), "args must be a JSON object"},
        {"short interval", run, watch({{"interval_seconds", 4}}), "interval_seconds must be at least 5"},
        {"bad pattern", run, watch({{"wake_pattern", "(a)\\1"}}), "wake_pattern is not a valid regex: "},
        {"no token", run, watch(), "tool cancel not found: req_id=r1 run_id=", "c-none", false},
        {"no session", orphan_run, watch(), "unknown req_id: r-gone", "orphan", false},
        {"unknown", run, watch({{"tool", "nope"}}), "unknown tool: nope"},
        {"other agents only", other_kinds, watch({{"tool", "shell_readonly"}}), "unknown tool: shell_readonly"},
        {"itself", run, watch({{"tool", "loop_start"}}), "loop_start cannot be a loop target"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // The counter gives each case a call id of its own, so a token registered for an earlier
        // case cannot serve a later one: "c-none" becomes "c-none-8". An empty id stays empty to
        // test its absence.
        const std::string call_id = c.call_id.empty() ? "" : fmt::format("{}-{}", c.call_id, n++);
        // A token kept apart from any request, so the missing session is what fails.
        if (c.run == orphan_run) insert_outliving_tool_cancel("r-gone", orphan_run->run_id, call_id, CancellationToken{});
        const auto out = start_call(c.run, c.args, call_id, c.token);
        ASSERT_TRUE(out.error) << c.name;
        EXPECT_NE(std::string(out.error->what()).find(c.error), std::string::npos) << c.name << ": " << out.error->what();
    }
    EXPECT_TRUE(target->calls().empty()) << "no refused start called its target";

    // The gate's refusal, and a first call that fails, start nothing either.
    sessions->insert_tool_cancel("r-manual", manual->run_id, "deny-1");
    // On its own thread, because the start waits for the user's answer, which this thread gives.
    // The token was registered just above, hence false.
    auto f = std::async(std::launch::async, [&] { return start_call(manual, watch(), "deny-1", false); });
    ASSERT_TRUE(asked("deny-1"));
    EXPECT_EQ(answer("deny-1", AgentAnswerCode::Reject), "ok");
    ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(f.get().error);
    // The gate is asked before the first call, so a rejected start never reaches the target.
    EXPECT_TRUE(target->calls().empty());

    target->script({{Scripted::Kind::Error, "boom"}});
    const auto failed = start_call(run, watch(), "fail-1");
    ASSERT_TRUE(failed.error);
    EXPECT_NE(std::string(failed.error->what()).find("first call of web_fetch failed, loop not started: boom"),
              std::string::npos)
        << failed.error->what();
    // Here the target was called once, and its failure stopped the loop from being registered.
    EXPECT_EQ(target->calls().size(), 1u);
    EXPECT_TRUE(wake->list("chat-1").empty());
    EXPECT_TRUE(of_type(75).empty()) << "nothing was listed";
}

TEST_F(Loops, AFailedCallEndsTheLoopWithItsFinishText) {
    struct Case {
        Scripted::Answer bad;
        std::string error;
    } cases[] = {
        {{Scripted::Kind::Error, "page gone"}, "page gone"},
        {{Scripted::Kind::TwoParts, ""}, "tool web_fetch output is not text"},
        {{Scripted::Kind::Image, ""}, "tool web_fetch output is not text"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // The first answer is good so that the loop starts; the second call then fails in the way
        // under test.
        target->script({{Scripted::Kind::Text, "first"}, c.bad});
        // Each case needs a new request, because end_round removed the one before.
        const std::string req = fmt::format("r{}", n++);
        auto run = open_with_tools(req);
        const auto out = start_call(run, watch());
        ASSERT_FALSE(out.error) << out.error->what();
        const std::string id = loop_id_of(model_text(out));
        end_round(req);
        // Nobody stops this loop: the failed call itself must remove it from the bus.
        ASSERT_TRUE(eventually([&] { return !wake->get("chat-1", id); }, std::chrono::seconds(20))) << c.error;
        const std::string finish = fmt::format("调用 web_fetch 失败，循环监控已自动停止：{}", c.error);
        ASSERT_TRUE(eventually([&] { return woken().find(finish) != std::string::npos; })) << woken();
        ASSERT_TRUE(eventually([&] { return of_type(75).back()["daemons"].empty(); }));
    }
}

TEST_F(Loops, AStopEndsACallInProgressWhichSignalsNothing) {
    // The first answer does not match READY, so a signal in this test could only come from the
    // abandoned second call.
    target->script({{Scripted::Kind::Text, "first"}, {Scripted::Kind::UntilCancelled, ""}});
    auto run = open_with_tools("r1");
    const auto out = start_call(run, watch());
    ASSERT_FALSE(out.error) << out.error->what();
    const std::string id = loop_id_of(model_text(out));
    end_round("r1");
    // The second call is recorded as soon as it begins, so a count of 2 means it is now waiting
    // for its token.
    ASSERT_TRUE(eventually([&] { return target->calls().size() == 2; }, std::chrono::seconds(20)));
    ASSERT_TRUE(wake->stop("chat-1", id));
    ASSERT_TRUE(eventually([&] { return logs.count(fmt::format("[ai] 循环监控已停止 chat_id=chat-1 loop_id={}", id)) == 1; },
                           std::chrono::seconds(20)));
    // That nothing happens cannot be polled for, so this leaves some time for a late signal or a
    // further call to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(woken(), "") << "the abandoned call's text is never examined";
    EXPECT_EQ(target->calls().size(), 2u) << "no call after the stop";
}

TEST_F(Loops, CancellingTheStartDuringItsFirstCallRegistersNothing) {
    target->script({{Scripted::Kind::UntilCancelled, ""}});
    auto run = open_with_tools("r1");
    // Registered here and not in start_call, so the token surely exists before the other thread
    // begins.
    sessions->insert_tool_cancel("r1", run->run_id, "call-1");
    auto f = std::async(std::launch::async, [&] { return start_call(run, watch(), "call-1", false); });
    // Waits until the target is in its call; cancelling earlier would test a start that had not
    // got that far.
    ASSERT_TRUE(eventually([&] { return target->calls().size() == 1; }, std::chrono::seconds(20)));
    // Cancels the token of the loop_start call, while the target waits on the token of its own
    // call id. The cancellation has to end the start all the same.
    sessions->get_tool_cancel("r1", run->run_id, "call-1")->cancel();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto out = f.get();
    // A cancelled start is not an error: it answers with a fixed text and leaves no loop behind.
    ASSERT_FALSE(out.error) << out.error->what();
    EXPECT_EQ(model_text(out), "exit_code=cancelled");
    EXPECT_TRUE(wake->list("chat-1").empty());
    EXPECT_TRUE(of_type(75).empty());
}

TEST_F(Loops, ABuiltInToolBeatsAnMcpToolOfItsNameAndMcpToolsServeOtherwise) {
    // The pool offers a tool with the built-in's name and a different text, so the answer shows
    // which of the two was called.
    pool->tools.push_back(ka::DynamicTool("web_fetch", "mcp", ka::Value::parse(R"({"type":"object"})"),
                                          [](ka::Value, ka::ToolContext& ctx) -> boost::asio::awaitable<ka::ToolOutcome> {
                                              co_return mcp_text(ctx, "from mcp");
                                          }));
    pool->tools.push_back(ka::DynamicTool("browser_snapshot", "mcp", ka::Value::parse(R"({"type":"object"})"),
                                          [](ka::Value, ka::ToolContext& ctx) -> boost::asio::awaitable<ka::ToolOutcome> {
                                              co_return mcp_text(ctx, "page READY");
                                          }));
    target->script({{Scripted::Kind::Text, "from the built-in"}});
    auto run = open_with_tools("r1");
    const auto builtin = start_call(run, watch(), "call-1");
    ASSERT_FALSE(builtin.error) << builtin.error->what();
    EXPECT_NE(model_text(builtin).find("首次调用返回：\nfrom the built-in"), std::string::npos) << model_text(builtin);
    // This name is not among the request's own tools, so the start has to find it in the pool. The
    // loop started above is still running, which the final count relies on.
    const auto mcp = start_call(run, watch({{"tool", "browser_snapshot"}}), "call-2");
    ASSERT_FALSE(mcp.error) << mcp.error->what();
    EXPECT_NE(model_text(mcp).find("首次调用返回：\npage READY"), std::string::npos) << model_text(mcp);
    EXPECT_EQ(wake->list("chat-1").size(), 2u) << "two loops of one chat run side by side";
}

TEST_F(Loops, TheRealProcessListServesAsATarget) {
    // The long sleep keeps the child alive through the test, so the list has a running process to
    // report.
    auto e = spawn("sleep 60", "chat-1", "call-x", true);
    auto run = open_with_tools("r1");
    // This target is a real tool from the request's list and not a scripted one. The test looks at
    // the first call's text, which the start returns, so it does not wait for a repeat.
    const auto out = start_call(run, watch({{"tool", "shell_process_list"}, {"wake_pattern", "状态=running"}}));
    ASSERT_FALSE(out.error) << out.error->what();
    EXPECT_NE(model_text(out).find("首次调用返回：\n"), std::string::npos);
    EXPECT_NE(model_text(out).find("process_id=" + e.process_id), std::string::npos) << model_text(out);
}

}  // namespace
}  // namespace velmora::test
