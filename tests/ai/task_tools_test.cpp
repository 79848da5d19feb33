// The tools over a chat's background tasks, called as the run driver calls
// them: task_list, task_log with its result pages, task_kill and task_wait;
// and the sub-agent's task message with the main agent's background.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "ai/session/chat_session_cache_manager.hpp"
#include "ai/task/subagent_prompt.hpp"
#include "ai/task/task_registry.hpp"
#include "ai/tools/task/tool_task.hpp"
#include "ai/tools/task/tool_task_kill.hpp"
#include "ai/tools/task/tool_task_list.hpp"
#include "ai/tools/task/tool_task_log.hpp"
#include "ai/tools/task/tool_task_wait.hpp"
#include "ai/tools/tool_manager.hpp"
#include "ai/tools/tool_out_wrap.hpp"
#include "core/ai_tool_error.hpp"
#include "support/async.hpp"
#include "tool_support.hpp"

namespace velmora::test {
namespace task_tools_test {

using namespace std::chrono_literals;

// Reads the first content item alone and gives an empty string when there is none. If that item
// were not text, std::get would throw and the test would fail.
std::string text_of(const ka::ToolOutcome& o) {
    const auto& c = o.model_content();
    return c.empty() ? "" : std::get<kc::Text>(c[0]).text;
}

// Plays the run driver: a session cache that knows req-1, a task registry, and a run context for
// that request. The tools are built over these shared objects, so a test can change a task through
// the registry's entry while a tool waits on it.
class TaskToolsTest : public testing::Test {
protected:
    // The tools find the chat through the request's session, so req-1 must be in the cache with
    // chat-1 in its context. A run whose request id is not there is answered with an error.
    void SetUp() override {
        runtime::start();
        auto ctx = std::make_shared<ReqChatContext>();
        ctx->ai_chat_id = "chat-1";
        entity::ai_provide::Model row;
        row.id = "main";
        sessions->insert("req-1", std::make_shared<ChatSessionCacheEntry>(
                                      "", 1000, std::make_shared<SharedHistory>(), row, "item-1",
                                      std::vector<entity::ai_chat_memory::MemoryTurn>{}, std::nullopt, ctx, ToolList{},
                                      CancellationToken{}));
    }

    // Puts a task into the registry without anything running it; the test plays the owner and ends
    // it with finish() on the returned entry. The background mark is set before the end state and
    // both before the insert, so a tool meets the entry complete.
    TaskEntryRef add(const std::string& id, bool background, std::optional<TaskEntryState> end = std::nullopt,
                     std::string chat = "chat-1", TaskEntryKind kind = TaskEntryKind::Subagent) {
        auto e = std::make_shared<TaskEntry>(kind, "req-1", std::move(chat), id, "call-" + id, "job " + id,
                                             CancellationToken{});
        if (background) e->mark_background();
        if (end) e->finish(*end, "result of " + id);
        tasks->insert(e);
        return e;
    }

    // Runs a tool to its end and blocks the test thread meanwhile, so it suits calls that return
    // by themselves. Without a run of its own the call uses the fixture's, which the parameter of
    // the same name hides, hence this->run.
    template <class Tool>
    ka::ToolOutcome call(const std::string& args, RunContextRef run = nullptr) {
        Tool tool(manager, tasks, sessions);
        auto wrapped = tool.as_kiln_tool(nullptr);
        ka::ToolContext ctx;
        ctx.insert(run ? run : this->run);
        return run_async(wrapped.execute(args, ctx));
    }
    // Starts the call and returns at once, so that the test can finish a task or cancel the run
    // while the tool waits.
    template <class Tool>
    std::future<ka::ToolOutcome> call_later(const std::string& args) {
        // The tool is held by shared pointer because the coroutine goes on after this function has
        // returned.
        auto wrapped = std::make_shared<ka::DynamicTool>(Tool(manager, tasks, sessions).as_kiln_tool(nullptr));
        // The lambda captures nothing and takes all it needs as parameters, which are copied into
        // the coroutine's frame. Captures would live in the lambda object, which is gone at the
        // end of this statement while the coroutine may still be suspended.
        return boost::asio::co_spawn(
            runtime::io(),
            [](std::shared_ptr<ka::DynamicTool> tool, std::string args, RunContextRef run) -> boost::asio::awaitable<ka::ToolOutcome> {
                ka::ToolContext ctx;
                ctx.insert(std::move(run));
                co_return co_await tool->execute(std::move(args), ctx);
            }(wrapped, args, run),
            boost::asio::use_future);
    }

    std::shared_ptr<ChatSessionCacheManager> sessions = std::make_shared<ChatSessionCacheManager>();
    std::shared_ptr<ToolManager> manager = std::make_shared<ToolManager>();
    std::shared_ptr<TaskRegistry> tasks = std::make_shared<TaskRegistry>();
    // Read at the moment of a call, so a test can put a new context here for later calls without
    // touching one already waiting.
    RunContextRef run = run_context("req-1", "chat-1");
};

TEST_F(TaskToolsTest, ListShowsOnlyTheChatsBackgroundTasksOldestFirst) {
    // A foreground task, which the list leaves out: with it alone in the chat the answer is still
    // that there are none.
    auto fg = add("fg", false);
    EXPECT_EQ(text_of(call<ToolTaskList>("null")), "[task_list] no background tasks");
    auto a = add("a", true, TaskEntryState::Done);
    // These tasks run on the real clock and the list sorts by start time, so a short pause keeps
    // the start times apart.
    std::this_thread::sleep_for(2ms);
    auto b = add("b", true);
    std::this_thread::sleep_for(2ms);
    auto c = add("c", true, TaskEntryState::Cancelled);
    add("elsewhere", true, std::nullopt, "chat-2");
    // Three are counted, of which b alone still runs. The task in chat-2 is in the same registry
    // but must not show.
    EXPECT_EQ(text_of(call<ToolTaskList>("{}")), "[task_list] 共 3 个, 其中 1 个还在跑\n" + a->summary_text() + "\n" +
                                                    b->summary_text() + "\n" + c->summary_text());
    // By id, the tools still reach the foreground task.
    EXPECT_EQ(text_of(call<ToolTaskLog>(R"({"task_id":"fg"})")).rfind(fg->summary_text(), 0), 0u);

    // The chat id in the run is right, but the request has no session, and that decides.
    auto unknown = call<ToolTaskList>("{}", run_context("gone", "chat-1"));
    ASSERT_TRUE(unknown.error);
    EXPECT_EQ(text_of(unknown), "the tool failed: unknown req_id: gone");
}

TEST_F(TaskToolsTest, KillCancelsTheTokenOnceAndThenReportsTheEnd) {
    auto sub = add("s", true);
    // In the foreground on purpose: the kill goes by task id and does not ask for the background
    // mark.
    auto image = add("i", false, std::nullopt, "chat-1", TaskEntryKind::ImageRead);
    const auto first = text_of(call<ToolTaskKill>(R"({"task_id":"s"})"));
    EXPECT_TRUE(sub->cancel.is_cancelled());
    EXPECT_TRUE(first.starts_with("[task_kill] 已请求取消\ntask_id=s 类型=子代理 状态=running ")) << first;
    // The tool cancels the token and leaves the state alone. No owner runs here, so the task stays
    // running until the test itself calls finish.
    EXPECT_EQ(sub->state(), TaskEntryState::Running) << "the owner records the end";
    // The owner has not reacted yet: a second request asks again.
    EXPECT_TRUE(text_of(call<ToolTaskKill>(R"({"task_id":"s"})")).starts_with("[task_kill] 已请求取消\n"));
    sub->finish(TaskEntryState::Cancelled, "exit_code=cancelled");
    const auto again = text_of(call<ToolTaskKill>(R"({"task_id":"s"})"));
    // Once an end is recorded the tool says so instead of claiming a cancel, and this is no error.
    EXPECT_EQ(again, "[task_kill] already finished, nothing to cancel\n" + sub->summary_text());
    EXPECT_NE(again.find("状态=cancelled"), std::string::npos);
    EXPECT_TRUE(text_of(call<ToolTaskKill>(R"({"task_id":"i"})")).starts_with("[task_kill] 已请求取消\ntask_id=i 类型=图片识别"));
    EXPECT_TRUE(image->cancel.is_cancelled());

    // Exists in the registry but under chat-2. Asking for it from chat-1 gives the same message as
    // an id that does not exist, and its token stays untouched.
    auto other = add("o", true, std::nullopt, "chat-2");
    // An id of 65,536 characters must come back whole in the message, neither cut nor refused at
    // parsing.
    const std::string huge(65536, 'k');
    for (const auto& id : {std::string("nope"), std::string("o"), huge}) {
        auto out = call<ToolTaskKill>(nlohmann::json{{"task_id", id}}.dump());
        ASSERT_TRUE(out.error);
        EXPECT_EQ(text_of(out), "the tool failed: task_id=" + id + " is not among this chat's background tasks");
    }
    EXPECT_FALSE(other->cancel.is_cancelled());
    // Missing or wrongly typed ids fail while the arguments are parsed, which has its own message
    // start, unlike an id that parses but is not found.
    for (const auto* args : {"null", "{}", R"({"task_id":3})"}) {
        auto out = call<ToolTaskKill>(args);
        ASSERT_TRUE(out.error) << args;
        EXPECT_TRUE(text_of(out).starts_with("failed to parse tool arguments: ")) << text_of(out);
    }
    // The two are s and i; task o is counted under its own chat.
    EXPECT_EQ(tasks->list("chat-1").size(), 2u) << "nothing created or removed";
}

TEST_F(TaskToolsTest, LogShowsTheTailAndPagesTheResultOnceFinished) {
    auto t = add("t", true);
    // Passes on just the text, so the cases that must be errors below call the tool directly and
    // look at the error flag as well.
    auto log = [&](const nlohmann::json& args) { return text_of(call<ToolTaskLog>(args.dump())); };
    EXPECT_EQ(log({{"task_id", "t"}}), t->summary_text() + "\n[最近 0 行, 共 0 行]\n(no progress yet)");
    std::string all;
    for (int i = 0; i < 50; ++i) {
        // Each line is 500 bytes with its newline, whatever the number of digits: for 7 it is 1 +
        // 1 + 497 + 1, for 49 it is 2 + 1 + 496 + 1.
        std::string line = std::to_string(i) + ":" + std::string(498 - std::to_string(i).size(), 'p') + "\n";
        t->append_progress(line);
        all += line;
    }
    const auto tail = log({{"task_id", "t"}});
    // 30 lines is the default tail. They come to 15,000 characters, more than the 6000 that are
    // shown, yet the heading still speaks of 30 lines.
    const std::string header = t->summary_text() + "\n[最近 30 行, 共 50 行]\n";
    ASSERT_TRUE(tail.starts_with(header)) << tail.substr(0, 300);
    all.pop_back();
    EXPECT_EQ(tail.substr(header.size()), all.substr(all.size() - 6000));
    // A tail of 0 lines is raised to 1, which is the last line, number 49.
    EXPECT_NE(log({{"task_id", "t"}, {"tail_lines", 0}}).find("[最近 1 行, 共 50 行]\n49:"), std::string::npos);
    for (int i = 0; i < 200; ++i) t->append_progress("x\n");
    // There are 50 + 200 = 250 lines by now, and the 500 asked for are cut to 200.
    EXPECT_NE(log({{"task_id", "t"}, {"tail_lines", 500}}).find("[最近 200 行, 共 250 行]"), std::string::npos);
    EXPECT_TRUE(log({{"task_id", "t"}, {"include_result", true}}).ends_with("\n\n[最终结果] 还没有(任务未结束)"));
    // The remark about the missing result and the hint given after the end both close with a
    // bracket. A running task asked for without include_result gets neither, so the text ends with
    // its progress.
    EXPECT_FALSE(log({{"task_id", "t"}}).ends_with(")"));

    // The result uses \r\n line ends; the page below comes back with plain newlines.
    std::string ten;
    for (int i = 1; i <= 10; ++i) ten += "line" + std::to_string(i) + "\r\n";
    t->finish(TaskEntryState::Done, ten);
    // With include_result these two values would each be refused, as the cases further down show,
    // so their passing here proves that they are not looked at.
    EXPECT_TRUE(log({{"task_id", "t"}, {"offset", 11}, {"limit", 0}})
                    .ends_with("\n\n(任务已结束, 需要完整结果请再调一次并传 include_result=true)"))
        << "offset and limit are ignored without include_result";
    EXPECT_TRUE(log({{"task_id", "t"}, {"include_result", true}, {"offset", -3}})
                    .ends_with("\n\n[最终结果] showing lines 8-10 of 10\nline8\nline9\nline10"));
    for (const auto& [args, error] : std::vector<std::pair<nlohmann::json, std::string>>{
             {{{"task_id", "t"}, {"include_result", true}, {"offset", 11}}, "offset past end of result, total lines=10"},
             {{{"task_id", "t"}, {"include_result", true}, {"limit", 0}}, "limit must be greater than 0"}}) {
        auto out = call<ToolTaskLog>(args.dump());
        ASSERT_TRUE(out.error) << args;
        EXPECT_EQ(text_of(out), "the tool failed: " + error);
    }
    // The line counts must not be negative, and that is caught while parsing. An offset may be,
    // because there the sign has a meaning.
    for (const auto* args : {R"({"task_id":"t","tail_lines":-3})", R"({"task_id":"t","limit":-1})", "null"}) {
        auto out = call<ToolTaskLog>(args);
        ASSERT_TRUE(out.error) << args;
        EXPECT_TRUE(text_of(out).starts_with("failed to parse tool arguments: ")) << args;
    }
}

TEST(TaskLogPages, PagesAreOneBasedInclusiveWithATruncationLine) {
    std::string ten;
    for (int i = 1; i <= 10; ++i) ten += std::to_string(i) + "\n";
    const struct {
        std::optional<std::int64_t> offset;
        // Without it a page runs for up to 1000 lines. The closing truncation line appears when
        // lines remain after the page, not merely because the page began late.
        std::optional<std::uint64_t> limit;
        std::string page;
    } cases[] = {
        {-3, std::nullopt, "[最终结果] showing lines 8-10 of 10\n8\n9\n10"},
        {-30, std::nullopt, "[最终结果] showing lines 1-10 of 10\n1\n2\n3\n4\n5\n6\n7\n8\n9\n10"},
        {10, std::nullopt, "[最终结果] showing lines 10-10 of 10\n10"},
        {0, 1, "[最终结果] showing lines 1-1 of 10\n1\n… truncated, showing lines 1-1 of 10"},
        {1, 1, "[最终结果] showing lines 1-1 of 10\n1\n… truncated, showing lines 1-1 of 10"},
        {std::nullopt, 4, "[最终结果] showing lines 1-4 of 10\n1\n2\n3\n4\n… truncated, showing lines 1-4 of 10"},
        {std::numeric_limits<std::int64_t>::min(), std::nullopt, "[最终结果] showing lines 1-10 of 10\n1\n2\n3\n4\n5\n6\n7\n8\n9\n10"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ToolTaskLog::page_result(ten, c.offset, c.limit), c.page) << c.offset.value_or(0);
    }
    std::string big;
    for (int i = 1; i <= 2500; ++i) big += "l" + std::to_string(i) + "\n";
    const auto first = ToolTaskLog::page_result(big, std::nullopt, std::nullopt);
    EXPECT_TRUE(first.starts_with("[最终结果] showing lines 1-1000 of 2500\nl1\n"));
    EXPECT_TRUE(first.ends_with("\nl1000\n… truncated, showing lines 1-1000 of 2500"));
    EXPECT_TRUE(ToolTaskLog::page_result(big, 1001, 5000).starts_with("[最终结果] showing lines 1001-2000 of 2500\nl1001\n"));
    // An empty result is answered before offset and limit are checked; with any lines present, the
    // limit of 0 would be refused.
    EXPECT_EQ(ToolTaskLog::page_result("", 99, 0), "[最终结果] showing lines 0-0 of 0");
    // Called directly, the function throws; called through the tool, the same case comes back as
    // an error outcome with its message.
    EXPECT_THROW(ToolTaskLog::page_result(ten, 11, std::nullopt), AiToolError);

    EXPECT_EQ(fit_tail("abc", 5), "abc");
    // Counts characters, not bytes: the four take twelve bytes, and the last two characters are
    // kept whole.
    EXPECT_EQ(fit_tail("一二三四", 2), "三四");
    EXPECT_EQ(fit_tail("", 0), "");
}

TEST_F(TaskToolsTest, WaitEndsOnTheFirstOfCancelFinishAndTimeout) {
    EXPECT_EQ(text_of(call<ToolTaskWait>("null")),
              "[task_wait] no background tasks are still running, nothing to wait for");
    auto done = add("d", true, TaskEntryState::Done);
    // Naming a finished task returns at once in spite of the 600 seconds. Without an id, as in the
    // next check, finished tasks are not waited for and the tool finds nothing to do.
    EXPECT_EQ(text_of(call<ToolTaskWait>(R"({"task_id":"d","timeout_seconds":600})")),
              "[task_wait] 已结束\n" + done->summary_text() + "\n用 task_log 加 include_result=true 取回结果");
    EXPECT_EQ(text_of(call<ToolTaskWait>("{}")), "[task_wait] no background tasks are still running, nothing to wait for");

    // Two running: either one finishing ends the wait, both summaries listed.
    auto a = add("a", true);
    std::this_thread::sleep_for(2ms);  // distinct start times: the list is by start time
    auto b = add("b", true);
    // No id, so the call waits for the two that run. Task d finished before and is not listed in
    // the answer.
    auto waiting = call_later<ToolTaskWait>(R"({"timeout_seconds":600})");
    EXPECT_NE(waiting.wait_for(200ms), std::future_status::ready);
    // Finishing the younger one shows that the wait does not hang on the first of the list; a is
    // still running when the answer names both.
    b->finish(TaskEntryState::Done, "r");
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(text_of(waiting.get()), "[task_wait] 有任务结束了\n" + a->summary_text() + "\n" + b->summary_text() +
                                          "\n用 task_log 加 include_result=true 取回结果");

    // Time-out: 0 waits one second and says so.
    const auto timed = text_of(call<ToolTaskWait>(R"({"task_id":"a","timeout_seconds":0})"));
    EXPECT_EQ(timed, "[task_wait] 等待 1s 超时, 都还在跑\n" + a->summary_text() +
                         "\n进度行数还在涨就是在推进, 没别的事可做就再调一次继续等; 静默几分钟且进度不再增长才用 task_kill");
    // The time asked for is held between 1 and 600 seconds, with 60 when none is given. The
    // largest 64-bit value must end at 600 as well, without overflowing on the way.
    const std::pair<std::optional<std::uint64_t>, std::uint64_t> secs[] = {
        {std::nullopt, 60}, {0, 1}, {1, 1}, {599, 599}, {600, 600}, {1000, 600}, {std::numeric_limits<std::uint64_t>::max(), 600}};
    for (const auto& [asked, got] : secs) EXPECT_EQ(ToolTaskWait::wait_secs(asked), got);

    // A stop of the run wins over a task finishing at the same moment.
    auto stopped = call_later<ToolTaskWait>(R"({"task_id":"a"})");
    EXPECT_NE(stopped.wait_for(100ms), std::future_status::ready);
    // Both happen before the outcome is read, so the waiting tool may find the cancel and the
    // finish together; it must then report the cancel.
    run->cancel.cancel();
    a->finish(TaskEntryState::Done, "r");
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(text_of(stopped.get()), "[task_wait] cancelled");

    // The run's own stop token (a question to the user ends the round) too.
    run = run_context("req-1", "chat-1");
    auto c = add("c", true);
    auto asked = call_later<ToolTaskWait>("{}");
    EXPECT_NE(asked.wait_for(100ms), std::future_status::ready);
    // A different token from the one cancelled above; the wait has to watch both, and answers the
    // same way for either.
    run->stop.cancel();
    ASSERT_EQ(asked.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(text_of(asked.get()), "[task_wait] cancelled");

    // The time-out is a whole number of seconds, zero or more; anything else is refused at parsing
    // and not rounded or raised to 1.
    for (const auto* args : {R"({"timeout_seconds":-1})", R"({"timeout_seconds":2.5})"}) {
        auto out = call<ToolTaskWait>(args);
        ASSERT_TRUE(out.error) << args;
        EXPECT_TRUE(text_of(out).starts_with("failed to parse tool arguments: ")) << args;
    }
    auto missing = call<ToolTaskWait>(R"({"task_id":"zz"})");
    EXPECT_EQ(text_of(missing), "the tool failed: task_id=zz is not among this chat's background tasks");
}

TEST_F(TaskToolsTest, TaskRefusesBadCallsBeforeAnyTaskExists) {
    // The tool shares the fixture's registry, so a task created by a refused call would show up in
    // the check at the end.
    ToolTask::Parts parts;
    parts.sessions = sessions;
    parts.tasks = tasks;
    auto tool = ToolTask(parts).as_kiln_tool(nullptr);
    auto nested = std::make_shared<ChatSessionCacheEntry>("", 1000, std::make_shared<SharedHistory>(),
                                                          entity::ai_provide::Model{}, "item-2",
                                                          std::vector<entity::ai_chat_memory::MemoryTurn>{},
                                                          std::nullopt, sessions->get("req-1")->context, ToolList{},
                                                          CancellationToken{});
    // The parent's request id is what tells this session from a main agent's. It shares the
    // context of req-1 and so belongs to the same chat.
    nested->set_parent_req_id("req-1");
    sessions->insert("req-sub", nested);
    // One MiB. The case that uses it runs under a request without a session and must fail on that
    // look-up, which shows that the size alone is no reason to refuse.
    const std::string huge(1 << 20, 'p');
    // Each case breaks one condition and keeps the earlier ones satisfied, so the message tells
    // which check refused the call.
    const struct {
        const char* what;
        std::string args;
        RunContextRef run;
        std::string text;
    } cases[] = {
        {"no call id", R"({"prompt":"x"})", run, "the tool failed: internal_call_id of the tool call is missing"},
        {"blank prompt", R"({"prompt":" \n ","__internal_call_id":"k"})", run, "the tool failed: prompt is empty"},
        {"from a sub-agent", R"({"prompt":"x","__internal_call_id":"k"})", run_context("req-sub", "chat-1"),
         "the tool failed: a subagent cannot dispatch task; finish this part yourself and describe the rest in your report"},
        {"a 1 MiB prompt", nlohmann::json{{"prompt", huge}, {"__internal_call_id", "k"}}.dump(), run_context("gone", "chat-1"),
         "the tool failed: tool cancel not found: req_id=gone run_id="},
        {"no session", R"({"prompt":"x","__internal_call_id":"k"})", run_context("gone", "chat-1"),
         "the tool failed: tool cancel not found: req_id=gone run_id="},
    };
    for (const auto& c : cases) {
        ka::ToolContext ctx;
        ctx.insert(c.run);
        auto out = run_async(tool.execute(c.args, ctx));
        ASSERT_TRUE(out.error) << c.what;
        // Compared by its start, because the message for a missing session goes on with a run id
        // that the table leaves out.
        EXPECT_TRUE(text_of(out).starts_with(c.text)) << c.what << ": " << text_of(out);
    }
    // Arguments that do not parse: no object, no prompt, and a scope given as a plain string.
    for (const auto* args : {"null", R"({"title":"t"})", R"({"prompt":"x","scope":"/srv"})"}) {
        ka::ToolContext ctx;
        ctx.insert(run);
        auto out = run_async(tool.execute(args, ctx));
        ASSERT_TRUE(out.error) << args;
        EXPECT_TRUE(text_of(out).starts_with("failed to parse tool arguments: ")) << text_of(out);
    }
    EXPECT_TRUE(tasks->list("chat-1").empty());
}

// ---- the task message

TEST(SubagentPrompt, SectionsAppearOnlyWithWhatTheyShow) {
    // The fixed opening of every prompt built here; written once so that the checks below compare
    // whole prompts and would notice an extra section or blank line.
    const std::string role =
        "[子任务]\n你是主助手派出的子任务代理, 与主助手同一套工具和审批档位: 需要审批的操作照常发起, 会弹给用户决定, "
        "被跳过就换路或写进报告。看不见父会话历史, 任务以下面的 prompt 为准, 不要自己改题; 不能再派 task。做完交一份报告: "
        "做了什么、依据(路径:行号)、没做成的和需要主助手接手的。报告和过程中所有给用户看的文字遵循 [输出语言]: [背景参考] "
        "里「用户的原始问题」就是用户原话, 以它的语言为准, 不要跟着任务 prompt 的语言走。\n\n";
    // Without directories the whole scope section goes, and the named file with it. A missing
    // environment and a background of blanks leave no heading either, so the task follows the
    // opening directly.
    EXPECT_EQ(subagent_prompt::build({}, {"/repo/a/x.txt"}, std::nullopt, "  \n", "count files"),
              role + "[任务]\ncount files");
    // The second named file is one of the scope directories in other capitals and with a slash at
    // the end, so it is recognised and not listed as a file. The common parent of /repo/a and
    // /repo/b is /repo. The background's own newline at the end does not add a second blank line.
    EXPECT_EQ(subagent_prompt::build({"/repo/a", "/repo/b"}, {"/repo/a/x.txt", "/Repo/B/"},
                                     subagent_prompt::Environment{"linux", "bash"}, "用户的原始问题: q\n", "t"),
              role +
                  "[任务范围]\n只允许访问以下目录, 工具的 root / cwd / files.root 直接填这些绝对路径, 不要用相对路径, "
                  "也不要去范围外的目录:\n- /repo/a\n- /repo/b\n这些目录的公共上级是 /repo(仅供拼路径参考, 不是允许范围)。\n"
                  "调用方点名的文件(先直接批量读完它们, 再决定还要不要搜):\n- /repo/a/x.txt\n\n"
                  "[运行环境]\n操作系统 linux, 本机终端是 bash, 命令语法必须按它写。\n\n"
                  "[背景参考]\n以下是主代理已经掌握的情况, 只用来避免重复劳动和理解问题来源, 不是你的结论, 以你自己读到的代码为准:\n"
                  "用户的原始问题: q\n\n[任务]\nt");
    // With a single directory the common parent is that directory. The one named file equals it,
    // so the heading for named files is left out along with its list.
    const auto one = subagent_prompt::build({"/srv/app"}, {"/srv/app"}, std::nullopt, "", "t");
    EXPECT_NE(one.find("- /srv/app\n这些目录的公共上级是 /srv/app(仅供拼路径参考, 不是允许范围)。\n\n[任务]\nt"), std::string::npos)
        << one;
}

TEST(ParentBackground, FilesAndSearchesOfTheMainAgentOnceEach) {
    // The call id is the same for all, so the summary cannot be telling calls apart by it.
    auto call = [](const char* name, nlohmann::json args) {
        return kc::AssistantContent::tool_call("id", name, ka::Value(std::move(args)));
    };
    std::vector<kc::Message> history;
    kc::AssistantMessage first;
    first.content.push_back(call("file_read", {{"path", "/Repo/A.txt"}}));
    // A relative path is joined to its root and gives /repo/src/x.txt; the next call has a full
    // path, for which the root is ignored.
    first.content.push_back(call("file_read", {{"root", "/repo"}, {"path", "src/x.txt"}}));
    first.content.push_back(call("file_read", {{"root", "/repo"}, {"path", "/abs/y.txt"}}));
    // Text entries are joined into "a | b" and the number is skipped. The search further down that
    // has a root but no query adds no line, and neither does the shell command.
    first.content.push_back(call("code_search", {{"queries", {"a", "b", 3}}}));
    first.content.push_back(call("code_semantic", {{"query", "how it starts"}}));
    first.content.push_back(call("code_search", {{"root", "/x"}}));
    first.content.push_back(call("shell_exec", {{"command", "ls"}}));
    history.push_back(first);
    history.push_back(kc::Message::user("not a call"));
    kc::AssistantMessage second;
    // The same file as the first one but for its capitals, so it is neither counted nor listed
    // again.
    second.content.push_back(call("file_read", {{"path", "/repo/a.txt"}}));
    for (int i = 0; i < 30; ++i) {
        // Another shape of the same tool's arguments, a list of files in one call, which has to be
        // read as well.
        second.content.push_back(call("file_read", {{"files", {{{"path", "/many/" + std::to_string(i)}}}}}));
    }
    // A search line is cut at 120 characters: "code_search " takes 12, which leaves 108 of the 200
    // q's.
    second.content.push_back(call("code_search", {{"query", std::string(200, 'q')}}));
    history.push_back(second);

    const std::string question(500, 'w');
    const auto text = parent_background::parent_background("  " + question + "  ", "  the summary ", history);
    // The question is trimmed and then cut to 300 of its 500 characters; the summary loses its
    // outer spaces.
    EXPECT_TRUE(text.starts_with("用户的原始问题: " + std::string(300, 'w') + "...(truncated)\n主代理此前的上下文摘要: the summary\n"))
        << text.substr(0, 400);
    // The heading counts all distinct files, 3 + 30 = 33, while the list stops at thirty: the
    // first three and then /many/0 to /many/26.
    EXPECT_NE(text.find("主代理已经读过的文件(33 个, 说明它们和问题相关):\n- /Repo/A.txt\n- /repo/src/x.txt\n- /abs/y.txt\n- /many/0\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("/repo/a.txt"), std::string::npos) << "one file in the form first seen";
    EXPECT_NE(text.find("- /many/26\n主代理已经做过的检索"), std::string::npos) << "thirty files listed";
    EXPECT_NE(text.find("主代理已经做过的检索(不必重复):\n- code_search a | b\n- code_semantic how it starts\n- code_search " +
                        std::string(108, 'q') + "...(truncated)\n"),
              std::string::npos)
        << text;
    EXPECT_TRUE(text.ends_with("...(truncated)\n"));
    // With nothing to tell the text is empty, without headings, and the prompt then has no
    // background section.
    EXPECT_EQ(parent_background::parent_background(" ", "", {}), "");

    std::vector<std::string> list;
    parent_background::push_unique(list, "/A/b");
    // Compared without regard to capitals, and the spelling that came first is the one kept.
    parent_background::push_unique(list, "/a/B");
    parent_background::push_unique(list, "/a/c");
    EXPECT_EQ(list, (std::vector<std::string>{"/A/b", "/a/c"}));
}

}  // namespace
}  // namespace velmora::test
