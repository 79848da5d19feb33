// Background tasks: the entry's summary, progress, status and end; the
// registry's look-ups, cancels and removals by chat, request and call; and
// the texts of a task's outcome.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ai/task/task_registry.hpp"
#include "ai/task/task_result.hpp"
#include "base/runtime.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "task_support.hpp"

namespace velmora::test {
namespace task_registry_test {

using namespace std::chrono_literals;

// The task clock held still and moved by hand.
class FakeClock : public testing::Test {
protected:
    // The installed function reads this fixture's counter through its captured pointer, so it must
    // not outlive the fixture; TearDown puts an empty function in its place.
    void SetUp() override {
        task_clock::set_for_test([this] { return now.load(); });
    }
    void TearDown() override { task_clock::set_for_test({}); }
    // In milliseconds: 3500 of them show as 3s in a summary. Atomic, because a runtime thread may
    // read the clock while the test moves it.
    std::atomic<std::int64_t> now{1'000'000};
};

using TaskEntryTest = FakeClock;

// Times are cut to whole seconds. At the first summary 2000 + 1500 = 3500 ms have run, shown as
// 3s, with 1500 ms since the progress, shown as 1s. After 4000 ms more it is 7500 ms, shown as 7s,
// and the silence is 4s from the finish, not 5s from the last progress.
TEST_F(TaskEntryTest, SummaryNamesKindStateTimesLinesAndTheFirstNonBlankLine) {
    // The first two lines are blank and skipped; the 100 x's are cut to 80 characters plus the
    // dots, and "second" is never shown.
    auto e = make_entry("chat", "t1", "c", "r", "\n   \n" + std::string(100, 'x') + "\nsecond", TaskEntryKind::ImageRead);
    now += 2000;
    e->append_progress("→ a\r\n← b\n");
    now += 1500;
    EXPECT_EQ(e->summary_text(), "task_id=t1 类型=图片识别 状态=running 已运行=3s 静默=1s 进度行数=2 任务=" +
                                     std::string(80, 'x') + "...");
    // Finished: the run time keeps counting, the silence counts from the finish.
    e->finish(TaskEntryState::Failed, "boom");
    now += 4000;
    EXPECT_EQ(e->summary_text(), "task_id=t1 类型=图片识别 状态=failed 已运行=7s 静默=4s 进度行数=2 任务=" +
                                     std::string(80, 'x') + "...");

    // The cut counts characters, not bytes: exactly 80 stay whole, 81 lose one, and the three-byte
    // 图 uses up one place, leaving 79 for the a's. The chosen line keeps its leading and trailing
    // spaces, and a description of blanks alone shows as empty.
    const struct {
        std::string description;
        std::string shown;
    } lines[] = {
        {" \n\t\n", ""},
        {std::string(80, 'y'), std::string(80, 'y')},
        {"  indented  \nnext", "  indented  "},
        {std::string(81, 'z'), std::string(80, 'z') + "..."},
        {"图" + std::string(85, 'a'), "图" + std::string(79, 'a') + "..."},
    };
    for (const auto& l : lines) {
        auto d = make_entry("chat", "t2", "c", "r", l.description);
        const auto text = d->summary_text();
        // The task text is the last field, so the comparison runs to the end of the summary. A
        // summary without the field would make substr throw and fail the test too.
        EXPECT_EQ(text.substr(text.find("任务=")), "任务=" + l.shown) << l.description;
    }
    EXPECT_NE(make_entry("chat", "t3", "c", "r", "x", TaskEntryKind::PdfRead)->summary_text().find("类型=PDF 版面识别"),
              std::string::npos);
}

TEST_F(TaskEntryTest, ProgressKeepsItsLastCharactersAndCountsTheLinesLeft) {
    auto e = make_entry("chat", "t");
    EXPECT_EQ(e->progress_lines(), 0u);
    // Empty until there is progress or a finish; creating the entry does not count as activity.
    EXPECT_FALSE(e->last_active_at());
    // 40,000 two-byte characters per line: the cap falls inside the first kept line.
    std::string wide;
    for (int i = 0; i < 40000; ++i) wide += "é";
    // The two appends bring 80,002 characters, line ends included. The oldest go first, so the
    // newest line survives whole while the one before it loses its front.
    e->append_progress(wide + "\n");
    e->append_progress(wide + "\n");
    const auto kept = e->progress();
    std::size_t chars = 0;
    // Counts UTF-8 characters by leaving out continuation bytes, those of the form 10xxxxxx. An é
    // is two bytes, of which the first one counts.
    for (unsigned char c : kept) chars += (c & 0xC0) != 0x80;
    EXPECT_EQ(chars, TaskEntry::kProgressChars);
    EXPECT_TRUE(kept.ends_with(wide + "\n"));
    // The shortened first line still counts as a line.
    EXPECT_EQ(e->progress_lines(), 2u);
    EXPECT_EQ(e->last_active_at(), now.load());

    // A line end closes a line and opens no new one: "a" and "a\n" both count 1, and "\n\n" is two
    // empty lines. The last case counts a, b, the empty line and c, with \r\n as a single line
    // end.
    const struct {
        std::string text;
        std::size_t lines;
    } counts[] = {{"", 0}, {"a", 1}, {"a\n", 1}, {"a\r\nb", 2}, {"\n\n", 2}, {"a\nb\n\nc\r\n", 4}};
    for (const auto& c : counts) {
        auto f = make_entry("chat", "t");
        f->append_progress(c.text);
        EXPECT_EQ(f->progress_lines(), c.lines) << c.text;
    }
}

TEST_F(TaskEntryTest, StatusFollowsStateAndBackgroundMark) {
    // The background mark matters just while the task runs, where it turns 0 into 1. Once there is
    // an end state, that state alone decides: 2, 4 or 5.
    const struct {
        bool background;
        std::optional<TaskEntryState> end;
        std::int16_t status;
    } cases[] = {
        {false, std::nullopt, 0}, {true, std::nullopt, 1},
        {false, TaskEntryState::Done, 2}, {true, TaskEntryState::Done, 2},
        {false, TaskEntryState::Failed, 4}, {true, TaskEntryState::Failed, 4},
        {false, TaskEntryState::Cancelled, 5}, {true, TaskEntryState::Cancelled, 5},
    };
    for (const auto& c : cases) {
        auto e = make_entry("chat", "t");
        if (c.background) e->mark_background();
        if (c.end) e->finish(*c.end, std::nullopt);
        // The message prints the mark and the end state, with -1 standing for a task still
        // running.
        EXPECT_EQ(e->event_status(), c.status) << c.background << " " << (c.end ? int(*c.end) : -1);
    }
}

TEST_F(TaskEntryTest, FinishWakesTheWaitersThatCameBeforeAndKeepsTheResultWithoutNewText) {
    runtime::start();
    auto e = make_entry("chat", "t");
    // A finish reaches those already subscribed. Code that waits for an end must therefore
    // subscribe first and look at the state afterwards; the other way round, a finish in between
    // would go unnoticed.
    auto early = e->subscribe();
    // Moves the clock away from the creation time, so the check of the last activity below proves
    // that the finish itself set it.
    now += 500;
    e->finish(TaskEntryState::Done, "report");
    EXPECT_TRUE(run_async(early.wait_for(10s))) << "a waiter from before the finish wakes";
    EXPECT_EQ(e->last_active_at(), now.load());
    auto late = e->subscribe();
    EXPECT_FALSE(run_async(late.wait_for(50ms))) << "the finish keeps no wake-up for later waiters";
    // A second finish is accepted and replaces the state. Without a text the earlier result stays,
    // and with one, as in the call after it, the result is replaced.
    e->finish(TaskEntryState::Failed, std::nullopt);
    EXPECT_EQ(e->state(), TaskEntryState::Failed);
    EXPECT_EQ(e->result(), "report");
    e->finish(TaskEntryState::Cancelled, "exit_code=cancelled");
    EXPECT_EQ(e->result(), "exit_code=cancelled");
}

using TaskRegistryTest = FakeClock;

TEST_F(TaskRegistryTest, ListsAChatOldestFirstAndFindsNothingForUnknownIds) {
    TaskRegistry reg;
    std::vector<TaskEntryRef> made;
    // Created as b, a, c but inserted below as c, b, a, so neither the order of the ids nor that
    // of the inserts could pass for the order by age.
    for (const auto* id : {"b", "a", "c"}) {
        made.push_back(make_entry("chat", id));
        // The fake clock stands still by itself; without this step the entries would share one
        // start time.
        now += 10;
    }
    reg.insert(made[2]);
    reg.insert(made[0]);
    reg.insert(made[1]);
    reg.insert(make_entry("other", "x"));
    auto listed = reg.list("chat");
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0]->task_id, "b");
    EXPECT_EQ(listed[1]->task_id, "a");
    EXPECT_EQ(listed[2]->task_id, "c");
    // Compares pointers: the registry hands out the shared entry itself, which is why the finish
    // below shows through a fresh look-up.
    EXPECT_EQ(reg.get("chat", "a"), made[1]);
    // A copy taken out reads the live state.
    made[1]->finish(TaskEntryState::Done, "r");
    EXPECT_EQ(reg.get("chat", "a")->state(), TaskEntryState::Done);

    EXPECT_TRUE(reg.list("nochat").empty());
    EXPECT_EQ(reg.get("nochat", "a"), nullptr);
    EXPECT_EQ(reg.get("chat", "zz"), nullptr);
    // From here on each call names an id that does not exist. Look-ups answer false or empty,
    // cancels and removals do nothing, and the count of three afterwards shows that no entry was
    // lost.
    EXPECT_FALSE(reg.cancel_by_call_id("nocall"));
    EXPECT_FALSE(reg.event_status_by_call_id("nocall"));
    reg.remove_finished_by_call_id("nocall");
    reg.cancel_by_req_id("noreq");
    reg.remove("nochat", "a");
    reg.remove("chat", "zz");
    EXPECT_EQ(reg.list("chat").size(), 3u);
    // Removal by chat and task id asks nothing about the state.
    reg.remove("chat", "a");
    EXPECT_EQ(reg.list("chat").size(), 2u);
}

TEST_F(TaskRegistryTest, CancelsStatusAndRemovalGoByRequestAndCall) {
    TaskRegistry reg;
    // Two running tasks of one request in different chats, a finished one of the same request, and
    // one of another request that shares a chat with the first. Each differs from the first in
    // what one of the checks below turns on.
    auto r1 = make_entry("chat1", "t1", "call1", "req");
    auto r2 = make_entry("chat2", "t2", "call2", "req");
    auto done = make_entry("chat1", "t3", "call3", "req");
    auto other = make_entry("chat1", "t4", "call4", "req2");
    done->finish(TaskEntryState::Done, "x");
    for (auto& e : {r1, r2, done, other}) reg.insert(e);

    reg.cancel_by_req_id("req");
    EXPECT_TRUE(r1->cancel.is_cancelled());
    EXPECT_TRUE(r2->cancel.is_cancelled()) << "requests are looked up in every chat";
    EXPECT_FALSE(done->cancel.is_cancelled()) << "a finished task is left alone";
    EXPECT_FALSE(other->cancel.is_cancelled());

    EXPECT_TRUE(reg.cancel_by_call_id("call4"));
    EXPECT_TRUE(other->cancel.is_cancelled());
    // The answer tells whether a running task was there to cancel, not whether the call id is
    // known: call3 still has its entry here.
    EXPECT_FALSE(reg.cancel_by_call_id("call3")) << "the call's task has finished";

    // Status numbers follow the entry's state and mark: 2 for done, 0 for running in the
    // foreground, 1 once it is marked as background.
    EXPECT_EQ(reg.event_status_by_call_id("call3"), 2);
    EXPECT_EQ(reg.event_status_by_call_id("call1"), 0);
    r1->mark_background();
    EXPECT_EQ(reg.event_status_by_call_id("call1"), 1);

    // Only finished foreground entries go.
    reg.remove_finished_by_call_id("call1");
    EXPECT_NE(reg.get("chat1", "t1"), nullptr) << "running";
    r1->finish(TaskEntryState::Done, "x");
    reg.remove_finished_by_call_id("call1");
    EXPECT_NE(reg.get("chat1", "t1"), nullptr) << "background";
    EXPECT_EQ(reg.event_status_by_call_id("call1"), 2);
    reg.remove_finished_by_call_id("call3");
    EXPECT_EQ(reg.get("chat1", "t3"), nullptr);
}

TEST_F(TaskRegistryTest, ExitCancelsTheRunningTasksAndEmptiesTheRegistry) {
    LogCapture logs;
    TaskRegistry reg;
    auto finished = make_entry("chat", "f");
    finished->finish(TaskEntryState::Done, "x");
    reg.insert(finished);
    // With no running task the exit leaves even the finished entry in place.
    run_async(reg.on_exit());
    EXPECT_EQ(reg.list("chat").size(), 1u) << "nothing running: nothing changes";

    auto a = make_entry("chat", "a");
    auto b = make_entry("chat2", "b");
    reg.insert(a);
    reg.insert(b);
    // Now two tasks run, in two chats. Both tokens are cancelled and the whole registry is
    // emptied, the finished entry included, yet the log line counts the two running ones and not
    // three.
    run_async(reg.on_exit());
    EXPECT_TRUE(a->cancel.is_cancelled());
    EXPECT_TRUE(b->cancel.is_cancelled());
    EXPECT_TRUE(reg.list("chat").empty());
    EXPECT_TRUE(reg.list("chat2").empty());
    EXPECT_EQ(logs.count("[ai] 退出前取消 2 个后台任务"), 1u);
}

TEST_F(TaskRegistryTest, OutcomeTextsCarryTheTraceOrTheSummary) {
    auto e = make_entry("chat", "t9");
    EXPECT_EQ(task_result::partial_text(*e, 60), "(no progress was produced)");
    // Progress made up of blank lines reads the same as none at all.
    e->append_progress("  \n\t\n");
    EXPECT_EQ(task_result::partial_text(*e, 60), "(no progress was produced)");

    auto ten = make_entry("chat", "t");
    // Of 70 lines the last 60 are asked for, so the text starts at step 70 - 60 + 1 = 11. The \r
    // of each line end is dropped, and so is the final newline.
    for (int i = 1; i <= 70; ++i) ten->append_progress("→ step " + std::to_string(i) + "\r\n");
    const auto text = task_result::partial_text(*ten, 60);
    EXPECT_TRUE(text.starts_with("[last 60 trace lines before termination]\n→ step 11\n→ step 12\n")) << text;
    EXPECT_TRUE(text.ends_with("\n→ step 70")) << text;
    EXPECT_EQ(text.find('\r'), std::string::npos);
    auto few = make_entry("chat", "t");
    for (int i = 1; i <= 10; ++i) few->append_progress("line\n");
    // The heading gives the number of lines really shown, 10, not the 60 asked for.
    EXPECT_TRUE(task_result::partial_text(*few, 60).starts_with("[last 10 trace lines before termination]\nline\n"));

    const auto detached = task_result::detached_text(*e);
    EXPECT_TRUE(detached.starts_with("[task] 子任务已转后台继续跑, 本回合先消化已经到手的报告")) << detached;
    // The summary can be compared word for word because the fake clock stands still between the
    // two calls.
    EXPECT_NE(detached.find("\n" + e->summary_text() + "\n手上的事做完还要等它时用 task_wait（"), std::string::npos)
        << detached;
    EXPECT_TRUE(detached.ends_with("用 task_log 回检进度; 静默几分钟且进度行数不再增长才考虑 task_kill。")) << detached;
}

}  // namespace
}  // namespace velmora::test
