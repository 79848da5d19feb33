// The coordinator that lets the task calls of one request wait together and
// moves the slow ones to the background, and its waiting aids.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "ai/task/task_coordinator.hpp"
#include "ai/task/task_signal.hpp"
#include "base/runtime.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "task_support.hpp"

namespace velmora::test {
namespace task_coordinator_test {

using namespace std::chrono_literals;

// With a short grace and tick.
class CoordinatorTest : public testing::Test {
protected:
    // Long enough that the 200 ms checks below end well inside it, so a member still waiting at
    // such a check has not yet met its grace.
    static constexpr auto kGrace = 600ms;

    // The runtime has to run before a join, because the joined coroutines are spawned on its io
    // context. The timing is the grace followed by a 50 ms tick.
    void SetUp() override {
        runtime::start();
        coord.set_timing({kGrace, 50ms});
    }

    // Spawns the coordinator's coroutine on the runtime and hands back a future, so the test
    // thread can hold several members of one batch waiting at once. The default call token is a
    // fresh one that nothing cancels, and the default limit of 240 is far beyond any wait in these
    // tests.
    std::future<JoinOutcome> join(TaskEntryRef e, const std::string& req, CancellationToken run,
                                  CancellationToken call = {}, std::uint64_t limit = 240) {
        return boost::asio::co_spawn(runtime::io(), coord.join(std::move(e), req, std::move(run), std::move(call), limit),
                                     boost::asio::use_future);
    }
    // Waiting does not consume the future, so a test can poll it several times; the later get()
    // does, and works once per future.
    static bool ready(std::future<JoinOutcome>& f, std::chrono::milliseconds wait = 0ms) {
        return f.wait_for(wait) == std::future_status::ready;
    }

    // gtest builds a new fixture for each test, so batches left under a request id do not reach
    // the next test.
    TaskCoordinator coord;
};

TEST_F(CoordinatorTest, AFinishedMemberReturnsAtOnceAndTheOthersGoToTheBackgroundAfterTheGrace) {
    LogCapture logs;
    CancellationToken run;
    auto a = make_entry("chat", "a", "ca");
    auto b = make_entry("chat", "b", "cb");
    auto c = make_entry("chat", "c", "cc");
    auto fa = join(a, "req", run);
    auto fb = join(b, "req", run);
    auto fc = join(c, "req", run);
    // Nothing has finished and the limits are far off, so there is no reason yet for any member to
    // return.
    EXPECT_FALSE(ready(fa, 200ms));
    // Taken before the finish, so the time measured below cannot come out shorter than the grace
    // that the finish starts.
    const auto finished_at = std::chrono::steady_clock::now();
    a->finish(TaskEntryState::Done, "report");
    ASSERT_TRUE(ready(fa, 10s));
    EXPECT_EQ(fa.get(), JoinOutcome::Finished);
    // Holds because a returns well before the 600 ms are over; the finish alone moves nobody.
    EXPECT_FALSE(b->background());
    ASSERT_TRUE(ready(fb, 20s));
    ASSERT_TRUE(ready(fc, 20s));
    EXPECT_GE(std::chrono::steady_clock::now() - finished_at, kGrace) << "not before the grace has passed";
    EXPECT_EQ(fb.get(), JoinOutcome::Detached);
    EXPECT_EQ(fc.get(), JoinOutcome::Detached);
    EXPECT_TRUE(b->background());
    EXPECT_TRUE(c->background());
    EXPECT_FALSE(a->background());
    std::size_t detached = 0;
    // The task id and elapsed time in the middle of the line vary, so the fixed start and end are
    // matched. Two lines are expected, for b and c; a returned its result and must not be logged
    // as moved.
    for (const auto& l : logs.lines()) {
        if (l.starts_with("[ai] 子代理转后台 task_id=") && l.ends_with("s reason=同批已有结果到手")) ++detached;
    }
    EXPECT_EQ(detached, 2u);

    // The batch emptied; a later call of the request starts a new loop and grace.
    auto d = make_entry("chat", "d", "cd");
    auto fd = join(d, "req", run);
    EXPECT_FALSE(ready(fd, 200ms));
    d->finish(TaskEntryState::Failed, "x");
    ASSERT_TRUE(ready(fd, 10s));
    EXPECT_EQ(fd.get(), JoinOutcome::Finished);
    // An emptied batch stays registered under its request id until remove_batch is called; the
    // members leaving does not drop it.
    EXPECT_TRUE(coord.has_batch("req"));
    coord.remove_batch("req");
    EXPECT_FALSE(coord.has_batch("req"));
}

TEST_F(CoordinatorTest, AMemberPastItsLimitTakesEveryRunningMemberToTheBackground) {
    LogCapture logs;
    CancellationToken run;
    auto slow = make_entry("chat", "s", "cs", "req", "x", TaskEntryKind::ImageRead);
    auto other = make_entry("chat", "o", "co");
    // The last argument is the limit of this one call: 1 here against 240 for the other. No member
    // finishes in this test, so the grace plays no part.
    auto fs = join(slow, "req", run, {}, 1);
    auto fo = join(other, "req", run, {}, 240);
    ASSERT_TRUE(ready(fs, 20s));
    // The other member's own limit is 240, so its return within a second of the slow one shows
    // that it was taken along.
    ASSERT_TRUE(ready(fo, 1s)) << "the same pass";
    EXPECT_EQ(fs.get(), JoinOutcome::Detached);
    EXPECT_EQ(fo.get(), JoinOutcome::Detached);
    std::size_t limit_lines = 0;
    for (const auto& l : logs.lines()) {
        // Both lines carry the limit as their reason, also the one for the member that was not
        // past its own limit.
        if (l.ends_with("reason=阻塞到上限")) ++limit_lines;
    }
    EXPECT_EQ(limit_lines, 2u);
    bool image_line = false;
    // The entry's kind picks the wording of the line: an ImageRead entry is not logged as a
    // sub-agent.
    for (const auto& l : logs.lines()) image_line = image_line || l.starts_with("[ai] 图片识别转后台 task_id=s elapsed=");
    EXPECT_TRUE(image_line);
}

TEST_F(CoordinatorTest, CancelsReachTheWholeBatchOrOneCall) {
    // One call's token: that member only.
    CancellationToken run;
    CancellationToken call_a;
    auto a = make_entry("chat", "a", "ca");
    auto b = make_entry("chat", "b", "cb");
    auto fa = join(a, "req1", run, call_a);
    auto fb = join(b, "req1", run);
    // Just the token is cancelled and the entry itself is never finished, so the Cancelled outcome
    // can come from nothing but the token.
    call_a.cancel();
    ASSERT_TRUE(ready(fa, 10s));
    EXPECT_EQ(fa.get(), JoinOutcome::Cancelled);
    EXPECT_FALSE(ready(fb, 200ms)) << "the other call keeps waiting";
    b->finish(TaskEntryState::Done, "r");
    ASSERT_TRUE(ready(fb, 10s));
    EXPECT_EQ(fb.get(), JoinOutcome::Finished);

    // The run token: every member, finished or not.
    CancellationToken run2;
    auto c = make_entry("chat", "c");
    auto d = make_entry("chat", "d");
    auto fc = join(c, "req2", run2);
    auto fd = join(d, "req2", run2);
    // Makes sure both calls had time to settle into waiting, so the cancel arrives at a running
    // loop; the case below covers a token cancelled before the join.
    EXPECT_FALSE(ready(fc, 100ms));
    run2.cancel();
    ASSERT_TRUE(ready(fc, 10s));
    ASSERT_TRUE(ready(fd, 10s));
    EXPECT_EQ(fc.get(), JoinOutcome::Cancelled);
    EXPECT_EQ(fd.get(), JoinOutcome::Cancelled);

    // Already cancelled when joining: answered at the first pass.
    CancellationToken gone;
    gone.cancel();
    auto fe = join(make_entry("chat", "e"), "req3", gone);
    ASSERT_TRUE(ready(fe, 10s));
    EXPECT_EQ(fe.get(), JoinOutcome::Cancelled);
}

TEST_F(CoordinatorTest, MembersJoiningWhileTheLoopEndsAreNeverLost) {
    // Each round: one member finishes as the next joins; every call returns.
    CancellationToken run;
    // All rounds share one request id, so a batch that has just emptied is joined again at once.
    // The repeats give the loop's end and the next join many chances to overlap.
    for (int i = 0; i < 200; ++i) {
        auto e = make_entry("chat", "t" + std::to_string(i));
        e->finish(TaskEntryState::Done, "r");
        auto f = join(e, "race", run);
        auto g = make_entry("chat", "u" + std::to_string(i));
        auto fg = join(g, "race", run);
        g->finish(TaskEntryState::Done, "r");
        // The bounded wait turns a lost member into a failed assertion with its round number
        // instead of a test that hangs.
        ASSERT_TRUE(ready(f, 10s)) << i;
        ASSERT_TRUE(ready(fg, 10s)) << i;
        EXPECT_EQ(f.get(), JoinOutcome::Finished);
        EXPECT_EQ(fg.get(), JoinOutcome::Finished);
    }
}

TEST(ChildToken, AChildFollowsItsParentUntilItsLinkEnds) {
    runtime::start();
    CancellationToken parent, open, ended;
    auto child = child_token(parent, open);
    // Hangs below child, not parent, so the parent's cancel has to pass through two links to reach
    // it.
    auto grandchild = child_token(child, open);
    auto sibling = child_token(parent, open);
    auto unlinked = child_token(parent, ended);
    // Ending one link and cancelling one child both happen before the parent's cancel: the checks
    // that follow show that a cancel travels neither up to the parent nor across to another child.
    ended.cancel();
    sibling.cancel();
    EXPECT_FALSE(parent.is_cancelled());
    EXPECT_FALSE(child.is_cancelled());
    parent.cancel();
    // Polled, because the cancel may reach the children a moment after cancel() has returned.
    EXPECT_TRUE(eventually([&] { return child.is_cancelled() && grandchild.is_cancelled(); }, 10s));
    EXPECT_TRUE(child_token(parent, open).is_cancelled()) << "a child of a cancelled token starts cancelled";
    // That something does not happen cannot be polled for, so a wrong cancel gets 50 ms to arrive
    // before the check.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(unlinked.is_cancelled()) << "the link ended before the parent's cancel";
}

TEST(Permit, AWakeUpGivenWhileNobodyWaitsIsKeptOnce) {
    runtime::start();
    Permit p;
    p.notify();
    p.notify();
    // True means woken and false means timed out. This wait takes the stored wake-up, so the
    // second one finds none and runs out its 30 ms.
    EXPECT_TRUE(run_async(p.wait_for(10s)));
    EXPECT_FALSE(run_async(p.wait_for(30ms))) << "two notifies count as one";
}

}  // namespace
}  // namespace velmora::test
