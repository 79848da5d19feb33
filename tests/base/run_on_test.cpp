#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/run_handed.hpp"
#include "base/run_on.hpp"
#include "base/runtime.hpp"
#include "core/race.hpp"
#include "support/async.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace velmora::race_ops;

namespace velmora {
namespace run_on_test {

asio::awaitable<int> answer_now() { co_return 7; }

asio::awaitable<int> answer_after_a_hop() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return 7;
}

asio::awaitable<void> yield_once() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

// The awaiting branch loses a race, so it is cancelled just as the strand's
// work completes, and it ends at once: the forwarded cancellation must not
// outlive what it points at. Thousands of rounds, many in flight together,
// each on a strand of its own as every awaiting coroutine in the program is.
TEST(RunOn, a_wait_cancelled_as_its_work_completes_ends_cleanly) {
    runtime::start();
    constexpr int kRounds = 20000;
    std::atomic<int> ended{0};
    for (int i = 0; i < kRounds; ++i) {
        asio::co_spawn(
            asio::make_strand(runtime::io()),
            [&]() -> asio::awaitable<void> {
                auto strand = asio::make_strand(runtime::io());
                co_await (run_on(strand, answer_after_a_hop()) || yield_once());
                ++ended;
            },
            asio::detached);
    }
    ASSERT_TRUE(test::eventually([&] { return ended.load() == kRounds; }, 30s));
}

// Cancellation reaches the work on the strand, and a result or an error comes
// back to the awaiting coroutine's own executor.
TEST(RunOn, cancellation_reaches_the_work_and_results_come_back) {
    runtime::start();
    auto outcome = test::run_async([]() -> asio::awaitable<std::string> {
        auto strand = asio::make_strand(runtime::io());
        auto slow = [](asio::strand<asio::io_context::executor_type> s) -> asio::awaitable<void> {
            asio::steady_timer t(s, 1h);
            co_await t.async_wait(asio::use_awaitable);
        };
        asio::steady_timer short_timer(co_await asio::this_coro::executor, 20ms);
        auto won = co_await (run_on(strand, slow(strand)) || short_timer.async_wait(asio::use_awaitable));
        if (won.index() != 1) co_return "slow work was not cancelled";
        int got = co_await run_on(strand, answer_now());
        if (got != 7) co_return "wrong value";
        try {
            co_await run_on(strand, []() -> asio::awaitable<void> {
                throw std::runtime_error("boom");
                co_return;
            }());
        } catch (const std::runtime_error& e) {
            co_return std::string(e.what());
        }
        co_return "no error";
    }());
    EXPECT_EQ(outcome, "boom");
}

asio::awaitable<void> hand_out_a_job(std::shared_future<void> may_end, std::atomic<bool>* started,
                                     std::atomic<bool>* resumed) {
    co_await runtime::blocking_void([started, may_end] {
        *started = true;
        may_end.wait();
    });
    *resumed = true;
}

// A context of its own (a terminal's) run by a thread until nothing is left
// on it, its owner gone: a job handed from it counts as work there, so the
// context stays until the job is back and the task it was handed from has
// gone on.
TEST(RunHanded, a_context_run_until_it_runs_out_lasts_until_its_handed_job_is_back) {
    runtime::start();
    auto ctx = std::make_shared<asio::io_context>(1);
    std::promise<void> end_job;
    auto job_may_end = end_job.get_future().share();
    std::atomic<bool> started{false}, resumed{false};
    asio::co_spawn(*ctx, hand_out_a_job(job_may_end, &started, &resumed), asio::detached);
    std::thread runner([ctx] { ctx->run(); });
    ASSERT_TRUE(test::eventually([&] { return started.load(); }));
    std::weak_ptr<asio::io_context> weak = ctx;
    ctx.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(weak.expired());
    EXPECT_FALSE(resumed);
    end_job.set_value();
    runner.join();
    EXPECT_TRUE(weak.expired());
    EXPECT_TRUE(resumed);
}

}  // namespace
}  // namespace velmora
