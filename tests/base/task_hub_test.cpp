#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/runtime.hpp"
#include "base/task_hub.hpp"
#include "core/error.hpp"
#include "support/async.hpp"
#include "support/threads_named.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace velmora {
namespace task_hub_test {

// Waits an hour unless cancelled; records how it ended.
asio::awaitable<void> long_wait(std::shared_ptr<std::atomic<int>> state) {
    *state = 1;
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    try {
        co_await timer.async_wait(asio::use_awaitable);
        *state = 2;
    } catch (const boost::system::system_error&) {
        *state = 3;  // cancelled
    }
}

TEST(TaskHub, AbortCancelsRecordedTasksAndEmptiesTheList) {
    TaskGroup group;
    auto a = std::make_shared<std::atomic<int>>(0), b = std::make_shared<std::atomic<int>>(0);
    runtime::start();
    group.spawn(long_wait(a));
    group.spawn(long_wait(b));
    ASSERT_TRUE(test::eventually([&] { return *a == 1 && *b == 1; }));
    EXPECT_EQ(group.task_count(), 2u);
    group.abort();
    EXPECT_EQ(group.task_count(), 0u);
    EXPECT_TRUE(test::eventually([&] { return *a == 3 && *b == 3; }));
    group.abort();  // nothing left: does nothing

    // Work spawned after an abort runs and can be aborted again.
    auto c = std::make_shared<std::atomic<int>>(0);
    group.spawn(long_wait(c));
    ASSERT_TRUE(test::eventually([&] { return *c == 1; }));
    group.abort();
    EXPECT_TRUE(test::eventually([&] { return *c == 3; }));
}

TEST(TaskHub, FinishedTasksLeaveTheList) {
    TaskGroup group;
    runtime::start();
    std::atomic<int> ran{0};
    for (int i = 0; i < 50; ++i) {
        group.spawn([](std::atomic<int>& ran) -> asio::awaitable<void> {
            ++ran;
            co_return;
        }(ran));
        group.spawn_blocking([&ran] { ++ran; });
    }
    EXPECT_TRUE(test::eventually([&] { return ran == 100 && group.task_count() == 0; }));
}

TEST(TaskHub, AbortedBlockingJobThatHasNotBegunIsSkipped) {
    TaskGroup group;
    // Shared with the fillers: they look at it once more after the test has seen what it waits for.
    auto release = std::make_shared<std::atomic<bool>>(false);
    std::atomic<int> ran{0};
    // Fill the pool so the next job waits in the queue.
    std::vector<TaskGroup> fillers(runtime::kBlockingMax);
    for (auto& f : fillers) f.spawn_blocking([release] { while (!*release) std::this_thread::sleep_for(1ms); });
    group.spawn_blocking([&] { ++ran; });
    group.abort();
    TaskGroup after;
    std::atomic<bool> after_ran{false};
    after.spawn_blocking([&] { after_ran = true; });  // queued behind the aborted job
    *release = true;
    ASSERT_TRUE(test::eventually([&] { return after_ran.load(); }));
    EXPECT_EQ(ran, 0);
}

TEST(TaskHub, ShutdownWaitsForThreadsAtMostTheDeadline) {
    TaskGroup group;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    group.spawn_os_required("never-ends", [stop] { while (!*stop) std::this_thread::sleep_for(5ms); });
    group.spawn_os_required("ends-soon", [] { std::this_thread::sleep_for(10ms); });
    EXPECT_EQ(group.thread_count(), 2u);
    auto begin = std::chrono::steady_clock::now();
    test::run_async(group.shutdown_within(150ms));
    auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(took, 150ms);
    EXPECT_LT(took, 10s);  // did not wait for the endless thread
    EXPECT_EQ(group.thread_count(), 0u);
    *stop = true;
}

// A wait that gave up on a thread may be on a context that is gone by the
// time the thread ends: what the joiner signals must not need that context.
TEST(TaskHub, AThreadOutlivingTheContextThatWaitedForItEndsCleanly) {
    TaskGroup group;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    group.spawn_os_required("outlives", [stop] { while (!*stop) std::this_thread::sleep_for(5ms); });
    {
        boost::asio::io_context own;
        boost::asio::co_spawn(own, join_os_handles(group, 20ms), boost::asio::detached);
        own.run();
    }
    *stop = true;
    EXPECT_TRUE(TaskGroup::wait_left_threads(10s));
}

TEST(TaskHub, ShutdownWithoutThreadsReturnsAtOnce) {
    TaskGroup group;
    auto state = std::make_shared<std::atomic<int>>(0);
    runtime::start();
    group.spawn(long_wait(state));
    ASSERT_TRUE(test::eventually([&] { return *state == 1; }));
    auto begin = std::chrono::steady_clock::now();
    test::run_async(group.shutdown());
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 10min);  // not the task's hour
    EXPECT_TRUE(test::eventually([&] { return *state == 3; }));
    test::run_async(join_os_handles(group, 1h));
}

TEST(TaskHub, JoinedThreadsAreWaitedFor) {
    TaskGroup group;
    std::atomic<bool> done{false};
    group.spawn_os_required("short", [&] {
        std::this_thread::sleep_for(20ms);
        done = true;
    });
    test::run_async(join_os_handles(group, 5s));
    EXPECT_TRUE(done);
}

TEST(TaskHub, AThreadThatThrowsEndsAloneAndTheOthersAreJoined) {
    TaskGroup group;
    std::atomic<bool> done{false};
    group.spawn_os_required("throws", [] { throw Error("broken"); });
    group.spawn_os_required("works", [&] { done = true; });
    test::run_async(join_os_handles(group, 5s));
    EXPECT_TRUE(done);
}

TEST(TaskHub, AJobPostedBehindALongOneGetsItsOwnThread) {
    runtime::start();
    // One pool thread, idle once the first job is done.
    test::run_async(runtime::blocking_void([] {}));
    std::this_thread::sleep_for(20ms);  // lets it get back to waiting

    std::mutex m;
    std::condition_variable cv;
    bool second_ran = false, first_saw_it = false, first_done = false;
    runtime::post_blocking([&] {
        std::unique_lock lock(m);
        first_saw_it = cv.wait_for(lock, 10s, [&] { return second_ran; });
        first_done = true;
        cv.notify_all();
    });
    runtime::post_blocking([&] {
        std::lock_guard lock(m);
        second_ran = true;
        cv.notify_all();
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return first_done; });
    EXPECT_TRUE(first_saw_it);
}

using test::threads_named;

// A burst fills the pool, every job at once; its threads end once idle, and
// the next burst gets every thread again.
// Each end runs the idle hooks once; a hook that returns false runs no more.
TEST(TaskHub, BlockingPoolThreadsEndWhenIdleAndComeBackForTheNextBurst) {
    auto kept = std::make_shared<std::atomic<int>>(0);
    auto once = std::make_shared<std::atomic<int>>(0);
    runtime::when_blocking_idle([kept] { return ++*kept, true; });
    runtime::when_blocking_idle([once] { return ++*once, false; });
    for (int burst = 0; burst < 2; ++burst) {
        std::mutex m;
        std::condition_variable cv;
        int started = 0;
        bool release = false;
        for (int i = 0; i < runtime::kBlockingMax; ++i) {
            runtime::post_blocking([&] {
                std::unique_lock lock(m);
                ++started;
                cv.notify_all();
                cv.wait(lock, [&] { return release; });
                ++started;
                cv.notify_all();
            });
        }
        {
            std::unique_lock lock(m);
            // The jobs wait on this frame's state: they are released however the check went.
            EXPECT_TRUE(cv.wait_for(lock, 30s, [&] { return started == runtime::kBlockingMax; }))
                << "burst " << burst << ": " << started << " of the jobs run at once";
            release = true;
            cv.notify_all();
            ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return started == 2 * runtime::kBlockingMax; }));
        }
        EXPECT_TRUE(test::eventually([] { return threads_named("velmora-block") == 0; }, 30s))
            << threads_named("velmora-block") << " pool threads left after the burst";
        // The hooks run on the last thread before it ends.
        EXPECT_TRUE(test::eventually([&] { return *kept >= burst + 1; }, 30s)) << "burst " << burst;
        EXPECT_EQ(*once, 1) << "burst " << burst;
    }
}

TEST(TaskHub, DroppingTheLastHandleCancelsTasksAndLeavesThreadsRunning) {
    auto state = std::make_shared<std::atomic<int>>(0);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto alive = std::make_shared<std::atomic<int>>(0);
    runtime::start();
    {
        TaskGroup group;
        TaskGroup copy = group;
        group.spawn(long_wait(state));
        copy.spawn_os_required("private", [stop, alive] {
            while (!*stop) {
                ++*alive;
                std::this_thread::sleep_for(1ms);
            }
        });
        ASSERT_TRUE(test::eventually([&] { return *state == 1; }));
    }
    EXPECT_TRUE(test::eventually([&] { return *state == 3; }));
    int seen = *alive;
    EXPECT_TRUE(test::eventually([&] { return *alive > seen + 3; }));
    *stop = true;
}

// A program about to exit can wait for the threads a shutdown past its
// deadline or a dropped group left running, up to a limit.
TEST(TaskHub, ThreadsLeftRunningAreWaitedForBeforeExit) {
    runtime::start();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto ended = std::make_shared<std::atomic<int>>(0);
    auto body = [stop, ended] {
        while (!*stop) std::this_thread::sleep_for(1ms);
        ++*ended;
    };
    TaskGroup shut;
    shut.spawn_os_required("past-deadline", body);
    test::run_async(shut.shutdown_within(20ms));
    {
        TaskGroup dropped;
        dropped.spawn_os_required("dropped", body);
    }
    EXPECT_FALSE(TaskGroup::wait_left_threads(50ms));
    *stop = true;
    EXPECT_TRUE(TaskGroup::wait_left_threads(10s));
    EXPECT_EQ(*ended, 2);
}

TEST(TaskHub, GlobalIsOneGroup) { EXPECT_EQ(&TaskGroup::global(), &TaskGroup::global()); }

}  // namespace
}  // namespace velmora
