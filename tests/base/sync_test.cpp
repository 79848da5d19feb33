// The waiting primitives shared by sessions and handlers.
#include <gtest/gtest.h>

#include <optional>

#include "base/sync.hpp"
#include "support/async.hpp"

namespace velmora::test {
namespace {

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

}  // namespace
}  // namespace velmora::test
