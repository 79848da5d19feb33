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

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "base/race.hpp"
#include "base/runtime.hpp"
#include "base/sync.hpp"
#include "base/wait_any.hpp"
#include "support/async.hpp"

namespace velmora::test {
namespace sync_test {

using namespace std::chrono_literals;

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

// The hook is called once, wherever the cancel comes from, and never once
// it has been dropped.
TEST(CancelToken, a_hook_is_called_once_unless_dropped_before_the_cancel) {
    struct Case {
        const char* name;
        bool cancel_before, drop_before, from_thread;
        int want;
    };
    const Case cases[] = {
        {"cancelled before the hook: called here", true, false, false, 1},
        {"cancelled later on this thread", false, false, false, 1},
        {"cancelled later from another thread", false, false, true, 1},
        {"dropped before the cancel", false, true, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CancelToken token;
        if (c.cancel_before) token.cancel();
        auto calls = std::make_shared<std::atomic<int>>(0);
        std::optional<Notify::Waiter> hook;
        hook.emplace(token.on_cancel([calls] { ++*calls; }));
        if (c.drop_before) hook.reset();
        if (c.from_thread) {
            std::thread([token] { token.cancel(); }).join();
        } else {
            token.cancel();
        }
        token.cancel();  // a second cancel calls nothing
        EXPECT_EQ(calls->load(), c.want);
    }
}

// A run stopped by its token: never started when cancelled before, stopped
// in the middle of its wait when cancelled during it, from another thread
// or by the awaiting task's own cancellation, and left as it ended when
// cancelled after. It runs on a strand.
TEST(UnlessCancelled, stops_the_run_where_the_cancel_finds_it) {
    enum class When { Before, DuringFromThread, DuringByTheAwaitingTask, After, Never };
    struct Case {
        const char* name;
        When when;
        bool throws;
        std::optional<int> want;
        bool want_started, want_aborted;
    };
    const Case cases[] = {
        {"cancelled before: never started", When::Before, false, std::nullopt, false, false},
        {"cancelled during it from another thread", When::DuringFromThread, false, std::nullopt, true, true},
        {"the awaiting task cancelled during it", When::DuringByTheAwaitingTask, false, std::nullopt, true, true},
        {"cancelled after it ended", When::After, false, 7, true, false},
        {"not cancelled: its failure", When::Never, true, std::nullopt, true, false},
    };
    runtime::start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CancelToken token;
        if (c.when == When::Before) token.cancel();
        std::atomic<bool> started{false}, aborted{false}, on_strand{false};
        const bool waits = c.when == When::DuringFromThread || c.when == When::DuringByTheAwaitingTask;
        auto op = [&]() -> boost::asio::awaitable<int> {
            started = true;
            auto ex = co_await boost::asio::this_coro::executor;
            on_strand = race_ops::detail::is_strand(ex);
            if (c.throws) throw std::runtime_error("the run failed");
            if (waits) {
                boost::asio::steady_timer timer(ex, 10s);
                try {
                    co_await timer.async_wait(boost::asio::use_awaitable);
                } catch (const boost::system::system_error& e) {
                    aborted = e.code() == boost::asio::error::operation_aborted;
                    throw;
                }
            }
            co_return 7;
        };
        auto strand = boost::asio::make_strand(runtime::io());
        boost::asio::cancellation_signal outer;
        const auto t0 = std::chrono::steady_clock::now();
        auto done = boost::asio::co_spawn(strand, unless_cancelled(token, op()),
                                          boost::asio::bind_cancellation_slot(outer.slot(), boost::asio::use_future));
        if (waits) {
            ASSERT_TRUE(eventually([&] { return started.load(); }));
            std::this_thread::sleep_for(20ms);  // into its wait
            if (c.when == When::DuringFromThread) {
                std::thread([token] { token.cancel(); }).join();
            } else {
                boost::asio::post(strand, [&outer] { outer.emit(boost::asio::cancellation_type::terminal); });
            }
        }
        ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
        if (c.when == When::After) token.cancel();
        if (c.throws) {
            EXPECT_THROW(done.get(), std::runtime_error);
        } else if (c.when == When::DuringByTheAwaitingTask) {
            EXPECT_THROW(done.get(), boost::system::system_error);
        } else {
            EXPECT_EQ(done.get(), c.want);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
        EXPECT_EQ(started.load(), c.want_started);
        EXPECT_EQ(aborted.load(), c.want_aborted);
        if (c.want_started) EXPECT_TRUE(on_strand.load());
    }
}

// Runs on the bare runtime pool that end just as their tokens are cancelled
// from two other threads: each ends once, cancelled or with its value.
TEST(UnlessCancelled, runs_ending_as_their_tokens_are_cancelled_from_other_threads_end_once) {
    runtime::start();
    auto quick = [](CancelToken started) -> boost::asio::awaitable<int> {
        started.cancel();
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
        co_return 1;
    };
    for (int round = 0; round < 50; ++round) {
        std::vector<CancelToken> tokens(50), started(50);
        std::vector<std::future<std::optional<int>>> runs;
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            runs.push_back(boost::asio::co_spawn(runtime::io(), unless_cancelled(tokens[i], quick(started[i])),
                                                 boost::asio::use_future));
        }
        auto cancel_half = [&](std::size_t from) {
            for (std::size_t i = from; i < tokens.size(); i += 2) {
                while (!started[i].is_cancelled()) std::this_thread::yield();
                tokens[i].cancel();
            }
        };
        std::thread one(cancel_half, 0);
        std::thread two(cancel_half, 1);
        one.join();
        two.join();
        for (auto& done : runs) {
            ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
            const auto got = done.get();
            EXPECT_TRUE(!got || *got == 1);
        }
    }
}

}  // namespace sync_test
}  // namespace velmora::test
