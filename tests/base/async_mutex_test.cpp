/*
 * Runs AsyncMutex and Broadcast from coroutines on an io_context driven by the test's own thread.
 * The coroutines note what happens to them in a local list or flag, and the test checks it after
 * the run returns. Nothing moves between two runs, so a test can line up sends and destructions
 * before a coroutine sees them.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

#include "base/async_mutex.hpp"
#include "base/broadcast.hpp"

namespace velmora {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

TEST(AsyncMutex, waiters_are_served_in_order_and_a_holder_may_wait) {
    asio::io_context io;
    AsyncMutex mutex;
    std::vector<std::string> trace;
    for (int i = 0; i < 4; ++i) {
        // co_spawn keeps the lambda for as long as its coroutine runs, so the captured i stays
        // valid across the waits.
        asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
            auto g = co_await mutex.lock();
            trace.push_back("in" + std::to_string(i));
            co_await sleep_for(std::chrono::milliseconds(5));  // held across a wait
            trace.push_back("out" + std::to_string(i));
        }, asio::detached);
    }
    // The coroutines start here, in the order they were spawned: 0 takes the lock, and 1 to 3
    // queue up while it sleeps.
    io.run();
    EXPECT_EQ(trace, (std::vector<std::string>{"in0", "out0", "in1", "out1", "in2", "out2", "in3", "out3"}));
    AsyncMutex::Guard g;
    // Succeeds only if the last holder's guard gave the lock back.
    EXPECT_TRUE(mutex.try_lock(g));
}

TEST(AsyncMutex, an_abandoned_wait_leaves_the_lock_usable) {
    asio::io_context io;
    AsyncMutex mutex;
    bool last_got_it = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto g = co_await mutex.lock();
        // A waiter that is destroyed while it waits (its io_context below goes away).
        auto side = std::make_unique<asio::io_context>();
        asio::co_spawn(*side, [&]() -> asio::awaitable<void> { auto g2 = co_await mutex.lock(); }, asio::detached);
        // Brings the second coroutine as far as its wait: g still holds the lock.
        side->run_for(std::chrono::milliseconds(5));
        // Must come before the unlock, which would otherwise hand the lock to a live waiter.
        side.reset();
        g.unlock();
        auto again = co_await mutex.lock();
        last_got_it = true;
    }, asio::detached);
    // The limit turns a lost lock into a failed check.
    io.run_for(std::chrono::seconds(2));
    EXPECT_TRUE(last_got_it);
}

TEST(BroadcastChannel, receivers_see_later_values_and_are_told_of_lag) {
    asio::io_context io;
    auto channel = std::make_unique<Broadcast<int>>(2);
    channel->send(0);  // before anyone subscribed: reaches nobody
    auto rx = channel->subscribe();
    std::vector<std::string> seen;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        for (;;) {
            auto got = co_await rx.recv();
            if (auto* v = std::get_if<int>(&got)) seen.push_back(std::to_string(*v));
            else if (auto* lag = std::get_if<BroadcastLagged>(&got)) seen.push_back("lag" + std::to_string(lag->missed));
            else {
                seen.push_back("closed");
                co_return;
            }
        }
    }, asio::detached);
    io.run_for(std::chrono::milliseconds(5));  // the receiver now waits
    EXPECT_EQ(channel->send(1), 1u);
    io.run_for(std::chrono::milliseconds(5));
    for (int v = 2; v <= 5; ++v) channel->send(v);  // 2 and 3 fall out of a room of 2
    channel.reset();
    io.run_for(std::chrono::milliseconds(50));
    EXPECT_EQ(seen, (std::vector<std::string>{"1", "lag2", "4", "5", "closed"}));
}

}  // namespace
}  // namespace velmora
