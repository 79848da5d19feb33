// A repeated line is let through once per key and interval, and at once
// when its message changes.
#include <gtest/gtest.h>

#include <thread>

#include "collect/service/service_log_throttle.hpp"

namespace velmora::test {
namespace log_throttle_test {

using namespace std::chrono_literals;

TEST(LogThrottle, allows_first_changed_and_expired_messages_per_key) {
    LogThrottleService throttle;
    EXPECT_TRUE(throttle.allow("collect.job_base.j1", "boom"));
    EXPECT_FALSE(throttle.allow("collect.job_base.j1", "boom"));
    EXPECT_TRUE(throttle.allow("collect.job_base.j2", "boom"));  // another key
    EXPECT_TRUE(throttle.allow("collect.job_base.j1", "bang"));  // a changed message
    EXPECT_FALSE(throttle.allow("collect.job_base.j1", "bang"));
    EXPECT_TRUE(throttle.allow_every("k", "m", 50ms));
    EXPECT_FALSE(throttle.allow_every("k", "m", 50ms));
    std::this_thread::sleep_for(60ms);
    EXPECT_TRUE(throttle.allow_every("k", "m", 50ms));
}

TEST(LogThrottle, sweep_drops_only_expired_keys) {
    LogThrottleService throttle;
    throttle.allow_every("short", "m", 10ms);
    throttle.allow("long", "m");
    std::this_thread::sleep_for(20ms);
    throttle.sweep();
    EXPECT_EQ(throttle.size(), 1u);
    EXPECT_FALSE(throttle.allow("long", "m"));
}

}  // namespace
}  // namespace velmora::test
