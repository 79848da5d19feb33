// The waiting primitives shared by sessions and handlers.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "base/runtime.hpp"
#include "base/sync.hpp"
#include "base/wait_any.hpp"
#include "core/race.hpp"
#include "support/async.hpp"

namespace velmora::test {
namespace sync_test {

using namespace std::chrono_literals;

// The suite runs each test in a process of its own, so the runtime has not
// started here: a token waited on from another context and cancelled before
// the start must leave the runtime able to run work once it starts.
TEST(CancelToken, a_wait_ended_before_the_runtime_starts_leaves_it_running_work) {
    boost::asio::io_context other;
    CancelToken token;
    auto waited = boost::asio::co_spawn(other, token.wait(), boost::asio::use_future);
    other.run_one();  // the wait is now pending on the token's channel
    token.cancel();
    other.run();
    waited.get();
    runtime::start();
    std::promise<void> ran;
    boost::asio::post(runtime::io(), [&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
}

TEST(CancelToken, a_waiter_may_outlive_every_copy_of_its_token) {
    std::optional<Notify::Waiter> waiter;
    {
        CancelToken token;
        auto copy = token;
        waiter.emplace(copy.subscribe());
    }
    // Nobody can cancel any more: the wait ends by its limit, and the waiter
    // leaves the signal it subscribed to although every token is gone.
    EXPECT_FALSE(run_async(waiter->wait_for(20ms)));
    waiter.reset();
}

TEST(CancelToken, wakes_each_waiter_once_whichever_copy_cancels) {
    CancelToken token;
    auto first = token.subscribe();
    auto copy = token;
    auto second = copy.subscribe();
    EXPECT_TRUE(copy.cancel());
    EXPECT_FALSE(token.cancel());
    EXPECT_TRUE(run_async(first.wait_for(10s)));
    EXPECT_TRUE(run_async(second.wait_for(10s)));
    // A waiter that comes later sees the state instead of a wake-up.
    auto late = token.subscribe();
    EXPECT_TRUE(token.is_cancelled());
    EXPECT_FALSE(run_async(late.wait_for(20ms)));
}

TEST(Notify, a_waiter_may_outlive_its_signal) {
    auto notify = std::make_unique<Notify>();
    auto waiter = notify->subscribe();
    notify.reset();
    EXPECT_FALSE(run_async(waiter.wait_for(20ms)));
}

// One task waits on a state, tokens and a deadline: whichever comes first
// ends it, a signal without the state keeps it waiting, and a state already
// held or a token already cancelled end it at once.
TEST(WaitUntil, ends_at_the_first_of_the_state_a_cancelled_token_and_the_deadline) {
    struct Case {
        const char* name;
        bool ready_before, cancel_before;
        bool set_later, cancel_later;
        bool want;
        bool want_prompt;  // well before the deadline
    };
    const Case cases[] = {
        {"state already held", true, false, false, false, true, true},
        {"token already cancelled", false, true, false, false, false, true},
        {"state comes later", false, false, true, false, true, true},
        {"token cancelled later", false, false, false, true, false, true},
        {"neither: the deadline", false, false, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Notify signal;
        std::atomic<bool> state{c.ready_before};
        CancelToken idle, stop;
        if (c.cancel_before) stop.cancel();
        const std::vector<CancelToken> tokens{idle, stop};
        std::thread later([&] {
            std::this_thread::sleep_for(30ms);
            signal.notify_all();  // a wake-up without the state
            std::this_thread::sleep_for(30ms);
            if (c.set_later) state = true;
            if (c.set_later) signal.notify_all();
            if (c.cancel_later) stop.cancel();
        });
        const auto t0 = std::chrono::steady_clock::now();
        const bool got = run_async(wait_until(signal, [&] { return state.load(); }, tokens, t0 + 1000ms));
        const auto took = std::chrono::steady_clock::now() - t0;
        later.join();
        EXPECT_EQ(got, c.want);
        if (c.want_prompt) {
            EXPECT_LT(took, 800ms);
        } else {
            EXPECT_GE(took, 1000ms);
        }
    }
}

// Several signals, any of which makes it look again; with no deadline it
// waits for as long as it takes.
TEST(WaitUntil, looks_again_at_a_signal_of_any_of_several_and_without_a_deadline_keeps_waiting) {
    runtime::start();  // the waits below run on its workers
    Notify first, second;
    std::atomic<bool> state{false};
    CancelToken stop;
    // Held here: the started waits keep references to them.
    const std::vector<Notify*> signals{&first, &second};
    const std::function<bool()> ready = [&] { return state.load(); };
    const std::vector<CancelToken> tokens{stop};
    auto start = [&] {
        return boost::asio::co_spawn(boost::asio::make_strand(runtime::io()),
                                     wait_until(signals, ready, tokens, std::chrono::steady_clock::time_point::max()),
                                     boost::asio::use_future);
    };
    auto waiting = start();
    first.notify_all();  // a wake-up without the state
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    state = true;
    second.notify_all();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(waiting.get());

    state = false;
    auto stopped = start();
    EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout);
    stop.cancel();
    ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(stopped.get());
}

// Waiters get the lock in the order they came, one at a time; one that asks
// just as the holder lets go does not overtake them.
TEST(AsyncMutex, waiters_take_the_lock_in_turn_and_none_is_overtaken) {
    AsyncMutex mutex;
    std::mutex order_mutex;
    std::vector<int> order;
    int inside = 0, most_inside = 0;
    auto holder = std::make_optional(run_async(mutex.lock()));
    auto take = [&](int id) -> boost::asio::awaitable<void> {
        auto guard = co_await mutex.lock();
        {
            std::lock_guard g(order_mutex);
            order.push_back(id);
            most_inside = std::max(most_inside, ++inside);
        }
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
        std::lock_guard g(order_mutex);
        --inside;
    };
    auto spawn = [&](int id) {
        return boost::asio::co_spawn(boost::asio::make_strand(runtime::io()), take(id), boost::asio::use_future);
    };
    std::vector<std::future<void>> done;
    for (int id = 1; id <= 3; ++id) {
        done.push_back(spawn(id));
        std::this_thread::sleep_for(20ms);  // queued in this order
    }
    holder.reset();
    done.push_back(spawn(4));
    for (auto& f : done) f.get();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(most_inside, 1);
    // Free again: taken at once.
    auto again = run_async(mutex.lock());
}

// Most of the program's tasks run on the bare runtime pool, not on a strand.
// Both branches of a race end at once here, woken from two threads: the race
// must end once, with either branch, and touch nothing the loser freed.
TEST(Race, branches_ending_at_once_on_the_runtime_pool_end_the_race_once) {
    using namespace velmora::race_ops;
    runtime::start();
    auto race = [](CancelToken a, CancelToken b) -> boost::asio::awaitable<std::size_t> {
        auto won = co_await (a.wait() || b.wait());
        co_return won.index();
    };
    for (int round = 0; round < 100; ++round) {
        std::vector<CancelToken> firsts(50), seconds(50);
        std::vector<std::future<std::size_t>> races;
        for (std::size_t i = 0; i < firsts.size(); ++i) {
            races.push_back(boost::asio::co_spawn(runtime::io(), race(firsts[i], seconds[i]), boost::asio::use_future));
        }
        std::latch go(2);
        auto cancel_all = [&go](const std::vector<CancelToken>& tokens) {
            go.arrive_and_wait();
            for (const auto& token : tokens) token.cancel();
        };
        std::thread one(cancel_all, std::cref(firsts));
        std::thread two(cancel_all, std::cref(seconds));
        one.join();
        two.join();
        for (auto& done : races) {
            ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
            EXPECT_LE(done.get(), 1U);
        }
    }
}

}  // namespace
}  // namespace velmora::test
