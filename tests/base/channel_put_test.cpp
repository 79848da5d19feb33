// Sends into buffered channels whose waiting receive was given up: a wake, a
// token given back or a result must still reach the next receive.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "base/runtime.hpp"
#include "base/sync.hpp"
#include "core/channel_put.hpp"
#include "core/race.hpp"
#include "support/async.hpp"

namespace velmora::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace velmora::race_ops;
using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
using Values = asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

template <class Channel>
asio::awaitable<void> give_up_a_receive(Channel& channel) {
    asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
    auto won = co_await (channel.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                         timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(won.index(), 1U) << "nothing was sent yet";
}

// A receive that must come within the limit instead of hanging the test.
template <class Channel>
bool receives_within(Channel& channel, std::chrono::milliseconds limit = 5s) {
    // The channel is the coroutine's parameter: a capture would die with the
    // lambda at the end of this statement, before the receive resumes.
    auto got = asio::co_spawn(asio::make_strand(runtime::io()),
                              [](Channel& ch) -> asio::awaitable<void> {
                                  co_await ch.async_receive(asio::as_tuple(asio::use_awaitable));
                              }(channel),
                              asio::use_future);
    return got.wait_for(limit) == std::future_status::ready;
}

bool try_take(Signal& channel) { return channel.try_receive([](boost::system::error_code) {}); }

TEST(ChannelPut, what_is_sent_after_a_given_up_receive_reaches_the_next_receive) {
    runtime::start();
    {
        SCOPED_TRACE("a wake");
        Signal wake(runtime::io().get_executor(), 1);
        run_async(give_up_a_receive(wake));
        channel_wake(wake);
        EXPECT_TRUE(receives_within(wake));
    }
    {
        SCOPED_TRACE("wakes merge: two sent before a receive are taken as one");
        Signal wake(runtime::io().get_executor(), 1);
        run_async(give_up_a_receive(wake));
        channel_wake(wake);
        channel_wake(wake);
        EXPECT_TRUE(try_take(wake));
        EXPECT_FALSE(try_take(wake));
        channel_wake(wake);
        channel_wake(wake);
        EXPECT_TRUE(try_take(wake));
        EXPECT_FALSE(try_take(wake));
    }
    {
        SCOPED_TRACE("every token of a pool comes back");
        Signal pool(runtime::io().get_executor(), 3);
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.try_send(boost::system::error_code{}));
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(try_take(pool));
        run_async(give_up_a_receive(pool));
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(channel_put(pool, boost::system::error_code{}));
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(receives_within(pool)) << "token " << i;
        EXPECT_FALSE(try_take(pool)) << "no token made up";
    }
    {
        SCOPED_TRACE("values keep their order and their contents");
        Values values(runtime::io().get_executor(), 4);
        run_async(give_up_a_receive(values));
        for (std::string v : {"one", "two", "three"}) EXPECT_TRUE(channel_put(values, boost::system::error_code{}, v));
        std::vector<std::string> got;
        for (int i = 0; i < 3; ++i) {
            auto f = asio::co_spawn(asio::make_strand(runtime::io()), values.async_receive(asio::use_awaitable),
                                    asio::use_future);
            ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
            got.push_back(f.get());
        }
        EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three"}));
    }
    {
        SCOPED_TRACE("a closed channel takes nothing");
        Values values(runtime::io().get_executor(), 1);
        values.close();
        EXPECT_FALSE(channel_put(values, boost::system::error_code{}, std::string("late")));
        Signal wake(runtime::io().get_executor(), 1);
        wake.close();
        channel_wake(wake);
        EXPECT_FALSE(try_take(wake));
    }
}

// A caller that gives up waiting for the lock (its wait raced with a time
// limit) must not take the lock's token with it.
TEST(AsyncMutex, a_lock_wait_given_up_leaves_the_lock_to_the_next_caller) {
    AsyncMutex mutex;
    auto holder = std::make_optional(run_async(mutex.lock()));
    auto wait_briefly = [&]() -> asio::awaitable<std::size_t> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
        auto won = co_await (mutex.lock() || timer.async_wait(asio::use_awaitable));
        co_return won.index();
    };
    EXPECT_EQ(run_async(wait_briefly()), 1U);
    holder.reset();
    auto next = asio::co_spawn(asio::make_strand(runtime::io()), mutex.lock(), asio::use_future);
    ASSERT_EQ(next.wait_for(5s), std::future_status::ready) << "the lock was lost";
    next.get().unlock();
    EXPECT_EQ(run_async(wait_briefly()), 0U) << "free again";
}

// A waiter whose wait ran out keeps its subscription: a signal after that
// ends its next wait at once.
TEST(Notify, a_signal_after_a_wait_ran_out_ends_the_next_wait) {
    Notify notify;
    auto waiter = notify.subscribe();
    EXPECT_FALSE(run_async(waiter.wait_for(20ms)));
    notify.notify_all();
    EXPECT_TRUE(run_async(waiter.wait_for(5s)));
}

// A wait its caller gives up (cancels) is neither a wake nor a wait that ran
// out: it fails as a race whose branches all failed.
TEST(Notify, a_cancelled_wait_fails_as_a_race_with_no_winner) {
    Notify notify;
    auto waiter = notify.subscribe();
    runtime::start();
    auto strand = asio::make_strand(runtime::io());
    asio::cancellation_signal cancel;
    auto done = asio::co_spawn(strand, waiter.wait_for(60s),
                               asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    // Sent on the wait's strand until the wait is there to take it.
    while (done.wait_for(10ms) != std::future_status::ready)
        asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
    std::promise<void> drained;
    asio::post(strand, [&] { drained.set_value(); });
    drained.get_future().wait();
    EXPECT_THROW(done.get(), asio::multiple_exceptions);
}

}  // namespace
}  // namespace velmora::test
