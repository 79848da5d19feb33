// Waiting for a set of tasks that run on other threads.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "base/runtime.hpp"
#include "core/when_all.hpp"
#include "support/async.hpp"

namespace velmora::test {
namespace when_all_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Checks that when_all returns only after its tasks have ended, and hands back the exceptions of
// those that failed. Each task is a coroutine paired with a strand of its own on the runtime's
// pool, so tasks can run on several threads at once. The timer and the helper that reads an
// exception's text serve the tests after them: a race during the launch, the order of failures
// with and without stopping, and the cancellation of the caller.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// An exception_ptr can't be read directly, so it is thrown again and caught. Returning a string
// copies the text out before the exception can go away.
std::string what(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    }
}

// Tasks that end on other threads while the launch is still going on: every
// one has run once the wait is over, and nothing of the caller is read after.
TEST(WhenAll, tasks_ending_on_other_threads_during_the_launch) {
    for (int round = 0; round < 500; ++round) {
        std::atomic<int> ran = 0;
        auto errors = run_async([&]() -> asio::awaitable<std::vector<std::exception_ptr>> {
            std::vector<WhenAllTask> tasks;
            // The counter is a parameter and not a capture: the lambda is a temporary, gone before
            // the coroutine runs, while parameters live in the coroutine's frame.
            for (int i = 0; i < 4; ++i)
                tasks.push_back({asio::make_strand(runtime::io()), [](std::atomic<int>& n) -> asio::awaitable<void> {
                                     ++n;
                                     co_return;
                                 }(ran)});
            co_return co_await when_all(std::move(tasks));
        }());
        ASSERT_TRUE(errors.empty());
        ASSERT_EQ(ran.load(), 4) << "round " << round;
    }
    // An empty set has no last task to wake the waiter, so the wait must end by itself, with no
    // errors.
    EXPECT_TRUE(run_async(when_all({})).empty());
}

TEST(WhenAll, failures_in_order_and_the_first_stops_the_rest_when_asked) {
    auto failing = [](std::chrono::milliseconds after, std::string text) -> asio::awaitable<void> {
        co_await sleep_for(after);
        throw std::runtime_error(text);
    };
    auto ex = [] { return asio::any_io_executor(asio::make_strand(runtime::io())); };

    // Without stopping every task runs to its end.
    std::atomic<bool> slow_done = false;
    auto slow = [](std::atomic<bool>& done) -> asio::awaitable<void> {
        co_await sleep_for(200ms);
        done = true;
    };
    std::vector<WhenAllTask> tasks;
    // Launched first but failing last, so the checks below hold only if errors are kept in order
    // of failure, not of launch.
    tasks.push_back({ex(), failing(60ms, "second")});
    tasks.push_back({ex(), failing(10ms, "first")});
    tasks.push_back({ex(), slow(slow_done)});
    auto errors = run_async(when_all(std::move(tasks)));
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(what(errors[0]), "first");
    EXPECT_EQ(what(errors[1]), "second");
    EXPECT_TRUE(slow_done);

    // Stopping at the first error cancels the sleeper, which still ends before the wait does.
    std::atomic<bool> cancelled = false;
    auto sleeper = [](std::atomic<bool>& flag) -> asio::awaitable<void> {
        try {
            co_await sleep_for(30s);
        } catch (const boost::system::system_error&) {
            flag = true;
            throw;
        }
    };
    // The vector was moved from, which leaves its contents unspecified; clear makes it empty for
    // certain.
    tasks.clear();
    tasks.push_back({ex(), sleeper(cancelled)});
    tasks.push_back({ex(), failing(10ms, "fatal")});
    errors = run_async(when_all(std::move(tasks), true));
    // Two errors: the fatal one, and the sleeper's abort, which it throws again once cancelled.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(what(errors[0]), "fatal");
    EXPECT_TRUE(cancelled);
}

TEST(WhenAll, a_cancelled_caller_cancels_every_task_and_waits_for_them) {
    std::atomic<int> ended = 0;
    auto sleeper = [](std::atomic<int>& n) -> asio::awaitable<void> {
        try {
            co_await sleep_for(30s);
        } catch (...) {
            ++n;
            throw;
        }
    };
    std::vector<WhenAllTask> tasks;
    for (int i = 0; i < 3; ++i) tasks.push_back({asio::make_strand(runtime::io()), sleeper(ended)});
    runtime::start();
    asio::cancellation_signal stop;
    auto strand = asio::make_strand(runtime::io());
    auto done = asio::co_spawn(strand, when_all(std::move(tasks)), asio::bind_cancellation_slot(stop.slot(), asio::use_future));
    // Time for the tasks to get into their 30 s timers, so that the cancel finds them waiting.
    std::this_thread::sleep_for(50ms);
    // A cancellation_signal isn't thread-safe, so it is emitted on the strand the caller runs on.
    asio::post(strand, [&] { stop.emit(asio::cancellation_type::all); });
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_THROW(done.get(), boost::system::system_error);
    EXPECT_EQ(ended.load(), 3) << "every task ended before the caller";
}

}  // namespace
}  // namespace velmora::test
