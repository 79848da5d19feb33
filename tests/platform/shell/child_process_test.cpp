#include <gtest/gtest.h>

#include <chrono>

#include "platform/module/shell/child_process.hpp"
#include "support/async.hpp"

namespace velmora {
namespace child_process_test {

using namespace std::chrono_literals;

// A script runner asks with no time left whether its child has ended; a child
// that has ended must say so every time, not lose a race against the timer.
TEST(ChildProcess, an_ended_child_is_seen_ended_with_no_time_left) {
    ExecCommand cmd;
    cmd.program = "/bin/true";
    auto child = ChildProcess::spawn_piped(cmd);
    ASSERT_TRUE(test::run_async(child.wait_exit_within(30s)));
    int seen = 0;
    for (int i = 0; i < 200; ++i) seen += test::run_async(child.wait_exit_within(0ms)) ? 1 : 0;
    EXPECT_EQ(seen, 200);

    // One still running is not.
    ExecCommand sleeper;
    sleeper.program = "/bin/sleep";
    sleeper.args = {"30"};
    auto running = ChildProcess::spawn_piped(sleeper);
    EXPECT_FALSE(test::run_async(running.wait_exit_within(0ms)));
    EXPECT_FALSE(test::run_async(running.wait_exit_within(50ms)));
    running.kill_group();
    EXPECT_TRUE(test::run_async(running.wait_exit_within(30s)));
}

}  // namespace
}  // namespace velmora
