// The scheduler's task runner: cancelling a task, before its first run or
// during one, ends its coroutine cleanly, and the runner can wait for that.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/runtime.hpp"
#include "collect/job/interval_runner.hpp"
#include "support/async.hpp"

namespace velmora::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// A task cancelled at once usually ends before its loop ever waits; its
// coroutine then finishes after the loop's frame, and with it the loop's
// hold on the task's cancellation signal, is gone.
TEST(IntervalRunner, tasks_cancelled_before_their_first_run_end_cleanly) {
    runtime::start();
    IntervalRunner runner(4);
    std::atomic<int> runs{0};
    for (int i = 0; i < 3000; ++i) {
        auto id = runner.add(1h, [&runs]() -> asio::awaitable<void> {
            ++runs;
            co_return;
        });
        ASSERT_TRUE(runner.cancel(id));
        EXPECT_FALSE(runner.cancel(id));
    }
    EXPECT_TRUE(run_async(runner.wait_ended(5s)));
    EXPECT_EQ(runner.live_count(), 0u);
    EXPECT_EQ(runner.task_count(), 0u);
    EXPECT_LE(runs.load(), 3000);
}

TEST(IntervalRunner, a_run_in_flight_ends_before_the_wait_and_the_task_runs_no_more) {
    runtime::start();
    IntervalRunner runner(2);
    std::atomic<int> started{0}, finished{0}, after{0};
    auto id = runner.add(10ms, [&]() -> asio::awaitable<void> {
        ++started;
        // Blocking work sees no cancellation: the run ends when it returns.
        co_await runtime::blocking([] { std::this_thread::sleep_for(100ms); });
        ++finished;
        co_await sleep_for(10s);  // refused at once: the task is cancelled
        ++after;
    });
    ASSERT_TRUE(eventually([&] { return started.load() == 1; }));
    EXPECT_EQ(runner.live_count(), 1u);
    EXPECT_FALSE(run_async(runner.wait_ended(10ms)));
    ASSERT_TRUE(runner.cancel(id));
    EXPECT_TRUE(run_async(runner.wait_ended(5s)));
    EXPECT_EQ(finished.load(), 1);
    EXPECT_EQ(after.load(), 0);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(started.load(), 1);
    EXPECT_EQ(runner.live_count(), 0u);
}

}  // namespace
}  // namespace velmora::test
