// The serving threads: what is handed to one runs, a thread with nothing left
// ends, and the next executor handed out brings it back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <vector>

#include "base/continuation_strand.hpp"
#include "base/runtime.hpp"
#include "support/async.hpp"
#include "support/threads_named.hpp"

namespace velmora::test {
namespace serving_threads_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

int serving_threads() { return threads_named("velmora-serve"); }

// Each round hands out an executor just as the last round's thread may be
// leaving: work handed then must not be left on a context nobody runs.
TEST(ServingThreads, run_what_they_are_handed_end_when_idle_and_come_back) {
    for (int round = 0; round < 200; ++round) {
        std::promise<void> ran;
        asio::post(runtime::serving_executor(), [&] { ran.set_value(); });
        ASSERT_EQ(ran.get_future().wait_for(10s), std::future_status::ready) << "round " << round;
        if (round % 50 == 0) {
            ASSERT_TRUE(eventually([] { return serving_threads() == 0; }, 10s)) << "round " << round;
        }
    }

    // A timer made from a handed executor is waited for, then the thread ends.
    std::promise<void> fired;
    {
        auto timer = std::make_shared<asio::steady_timer>(runtime::serving_executor(), 300ms);
        timer->async_wait([timer, &fired](boost::system::error_code) { fired.set_value(); });
    }
    EXPECT_EQ(fired.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(eventually([] { return serving_threads() == 0; }, 10s)) << serving_threads() << " still running";
}

// A thread out of work stays a moment: what is handed to its context then
// runs on it, where a thread started for each connection cost more than the
// connection.
TEST(ServingThreads, a_thread_out_of_work_runs_what_is_handed_next_within_a_moment) {
    auto next_thread = [] {
        std::promise<pid_t> ran;
        asio::post(runtime::serving_executor(), [&] { ran.set_value(::gettid()); });
        auto tid = ran.get_future();
        EXPECT_EQ(tid.wait_for(10s), std::future_status::ready);
        return tid.get();
    };
    // Each context in turn, twice.
    std::vector<pid_t> first, again;
    for (int i = 0; i < runtime::kWorkers; ++i) first.push_back(next_thread());
    std::this_thread::sleep_for(200ms);
    for (int i = 0; i < runtime::kWorkers; ++i) again.push_back(next_thread());
    EXPECT_EQ(first, again);
    EXPECT_TRUE(eventually([] { return serving_threads() == 0; }, 10s)) << serving_threads() << " still running";
}

// Only the serving contexts count, reached directly or through a strand.
TEST(ServingThreads, is_serving_knows_their_executors_alone) {
    asio::io_context own(1);
    struct Case {
        const char* what;
        asio::any_io_executor ex;
        bool serving;
    };
    {
        const auto serving = runtime::serving_executor();
        const std::vector<Case> cases = {
            {"serving", serving, true},
            {"strand on serving", asio::make_strand(serving), true},
            {"continuation strand on serving", continuation_strand(serving), true},
            {"workers", runtime::io().get_executor(), false},
            {"strand on workers", asio::make_strand(runtime::io()), false},
            {"own context", own.get_executor(), false},
            {"none", asio::any_io_executor(), false},
        };
        for (const auto& c : cases) EXPECT_EQ(runtime::is_serving(c.ex), c.serving) << c.what;
    }
    EXPECT_TRUE(eventually([] { return serving_threads() == 0; }, 10s)) << serving_threads() << " still running";
}

}  // namespace serving_threads_test
}  // namespace velmora::test
