// The scheduler's task runner: runs beyond its slots wait in the order they
// became due; cancelling a task, before its first run, during one or while it
// waits for a slot, ends its coroutine cleanly, and the runner can wait for
// that.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime.hpp"
#include "collect/job/interval_runner.hpp"
#include "support/async.hpp"

namespace velmora::test {
namespace interval_runner_test {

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

// One slot, held by a run that blocks; the others queue behind it.
struct HeldSlot {
    IntervalRunner runner{1};
    std::atomic<bool> release{false};
    std::mutex mutex;
    std::vector<std::string> started;

    HeldSlot() {
        holder = runner.add(1h, [this]() -> asio::awaitable<void> {
            note("holder");
            co_await runtime::blocking([this] {
                while (!release) std::this_thread::sleep_for(1ms);
            });
        });
        EXPECT_TRUE(eventually([&] { return count() == 1; }));
    }
    ~HeldSlot() {
        release = true;
        for (const auto& id : ids) runner.cancel(id);
        runner.cancel(holder);
        EXPECT_TRUE(run_async(runner.wait_ended(5s)));
    }
    void add(const std::string& name) {
        ids.push_back(runner.add(1h, [this, name]() -> asio::awaitable<void> {
            note(name);
            co_return;
        }));
        std::this_thread::sleep_for(20ms);  // due, and waiting, before the next
    }
    void note(const std::string& name) {
        std::lock_guard lock(mutex);
        started.push_back(name);
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return started.size();
    }
    std::string holder;
    std::vector<std::string> ids;
};

TEST(IntervalRunner, runs_waiting_for_a_slot_start_in_the_order_they_became_due) {
    runtime::start();
    HeldSlot held;
    for (const char* name : {"a", "b", "c", "d"}) held.add(name);
    EXPECT_EQ(held.count(), 1u);  // all wait for the one slot
    held.release = true;
    ASSERT_TRUE(eventually([&] { return held.count() == 5; }));
    std::lock_guard lock(held.mutex);
    EXPECT_EQ(held.started, (std::vector<std::string>{"holder", "a", "b", "c", "d"}));
}

// A cancelled waiter leaves the line at once and takes no slot: the one
// behind it gets the slot when it frees.
TEST(IntervalRunner, a_task_cancelled_while_waiting_for_a_slot_ends_without_running) {
    runtime::start();
    HeldSlot held;
    held.add("cancelled");
    held.add("next");
    ASSERT_EQ(held.runner.live_count(), 3u);
    ASSERT_TRUE(held.runner.cancel(held.ids[0]));
    ASSERT_TRUE(eventually([&] { return held.runner.live_count() == 2; }));
    held.release = true;
    ASSERT_TRUE(eventually([&] { return held.count() == 2; }));
    std::this_thread::sleep_for(50ms);
    std::lock_guard lock(held.mutex);
    EXPECT_EQ(held.started, (std::vector<std::string>{"holder", "next"}));
}

// A higher limit lets the waiting runs start at once; a lower one lets no
// new run start until the runs in flight are below it.
TEST(IntervalRunner, a_changed_parallelism_takes_effect_at_once) {
    runtime::start();
    HeldSlot held;
    held.add("a");
    held.add("b");
    EXPECT_EQ(held.count(), 1u);
    held.runner.set_parallelism(3);
    ASSERT_TRUE(eventually([&] { return held.count() == 3; }));
    EXPECT_EQ(held.runner.parallelism(), 3u);
    held.runner.set_parallelism(1);
    held.add("c");
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(held.count(), 3u);  // the holder still runs: no slot for c
    held.release = true;
    ASSERT_TRUE(eventually([&] { return held.count() == 4; }));
}

// After a run that timed out, a task waits for the slow slots: such tasks
// run one at a time there (one slow slot for five ordinary ones) while the
// ordinary slots stay free for the others.
TEST(IntervalRunner, tasks_whose_runs_timed_out_share_the_slow_slots) {
    runtime::start();
    IntervalRunner runner(5);
    ASSERT_EQ(runner.slow_parallelism(), 1u);
    std::atomic<bool> release{false};
    std::atomic<int> first_runs{0}, blocked{0}, most_blocked{0}, healthy{0};
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        auto runs = std::make_shared<int>(0);  // the task's own runs are one after another
        ids.push_back(runner.add(1ms, IntervalRunner::Action([&, runs]() -> asio::awaitable<bool> {
            if ((*runs)++ == 0) {
                ++first_runs;
                co_return true;
            }
            int now = ++blocked;
            int seen = most_blocked.load();
            while (now > seen && !most_blocked.compare_exchange_weak(seen, now)) {
            }
            co_await runtime::blocking([&] {
                while (!release) std::this_thread::sleep_for(1ms);
            });
            --blocked;
            co_return true;
        })));
    }
    ids.push_back(runner.add(1ms, [&]() -> asio::awaitable<void> {
        ++healthy;
        co_return;
    }));
    ASSERT_TRUE(eventually([&] { return first_runs.load() == 3 && blocked.load() == 1; }));
    const int seen = healthy.load();
    ASSERT_TRUE(eventually([&] { return healthy.load() > seen + 20; }));
    EXPECT_EQ(most_blocked.load(), 1);
    release = true;
    for (const auto& id : ids) runner.cancel(id);
    EXPECT_TRUE(run_async(runner.wait_ended(5s)));
}

}  // namespace
}  // namespace velmora::test
