/*
 * Runs the exit walk of `SystemApp` over components that record their own departure. The ordering,
 * failure and hang tests register `Leaver`s with a chosen order and phase, drive `on_exit()` to
 * its end, and compare the recorded labels with the expected sequence. The fixture owns the label
 * list and its mutex, and the leavers only borrow them. Two further tests cover a background task
 * that the exit must abort and the process-wide registry, which keeps the first value stored.
 */
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "base/runtime.hpp"
#include "base/system/system_app.hpp"
#include "base/task_hub.hpp"
#include "core/error.hpp"
#include "support/async.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace velmora {
namespace exit_test {

// The label is pushed before `mode` takes effect, so a component that fails or hangs still shows
// up in `calls`. `calls` and `mutex` are borrowed and must outlive the leaver.
struct Leaver : BaseApp {
    enum Mode { Ok, Fail, HangAsync, BlockThread };
    std::string label;
    std::int16_t ph;
    Mode mode;
    std::vector<std::string>* calls;
    std::mutex* mutex;
    Leaver(std::string l, std::int16_t p, Mode m, std::vector<std::string>* c, std::mutex* mu)
        : label(std::move(l)), ph(p), mode(m), calls(c), mutex(mu) {}
    std::int16_t phase() const override { return ph; }
    std::string_view name() const override { return label; }
    asio::awaitable<void> on_exit() override {
        {
            std::lock_guard lock(*mutex);
            calls->push_back(label);
        }
        if (mode == Fail) throw Error("flush failed").context("close pool");
        if (mode == HangAsync) {
            asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
            co_await timer.async_wait(asio::use_awaitable);
        }
        // Unlike the timer wait above, this occupies the thread itself, so cancelling the
        // coroutine cannot cut it short. Three seconds outlasts the 300ms and 400ms bounds of the
        // hang test.
        if (mode == BlockThread) std::this_thread::sleep_for(3s);
    }
};

struct ExitFixture : testing::Test {
    std::vector<std::string> calls;
    std::mutex mutex;
    SystemApp system;
    // Takes order before phase, while the `Leaver` constructor takes the phase only.
    void add(const char* name, std::int16_t order, std::int16_t phase, Leaver::Mode mode = Leaver::Ok) {
        system.register_app(std::make_shared<Leaver>(name, phase, mode, &calls, &mutex), order);
    }
    std::vector<std::string> called() {
        std::lock_guard lock(mutex);
        return calls;
    }
};

// Order decides first, highest leaving first: Window (1100) precedes SystemUtil (1000) although
// its phase is lower, 300 against 301. DaoA and DaoB tie on order 120 and phase 30, so the one
// registered later, DaoB, leaves first.
TEST_F(ExitFixture, ReverseOrderThenPhaseThenRegistration) {
    add("AppConfig", 90, 5);
    add("DaoA", 120, 30);
    add("DaoB", 120, 30);
    add("LogThrottle", 110, 200);
    add("SystemUtil", 1000, 301);
    add("Window", 1100, 300);
    add("McpPool", 766, 200);
    test::run_async(system.on_exit());
    EXPECT_EQ(called(), (std::vector<std::string>{"Window", "SystemUtil", "McpPool", "DaoB", "DaoA", "LogThrottle",
                                                  "AppConfig"}));
    EXPECT_TRUE(system.exited());
}

TEST_F(ExitFixture, RunsOnceWhoeverComesFirst) {
    add("Only", 1, 200);
    test::run_async(system.on_exit());
    test::run_async(system.on_exit());
    EXPECT_EQ(called().size(), 1u);
}

TEST_F(ExitFixture, FailureIsReportedAndTheRestStillLeave) {
    add("Last", 1, 200);
    add("Broken", 2, 200, Leaver::Fail);
    add("First", 3, 200);
    testing::internal::CaptureStderr();
    test::run_async(system.on_exit());
    // The whole capture is compared, so one extra line on stderr fails the test. The context
    // stands in front of the message.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Broken on_exit failed: close pool: flush failed\n");
    EXPECT_EQ(called(), (std::vector<std::string>{"First", "Broken", "Last"}));
}

TEST_F(ExitFixture, OneStuckOnExitCannotHoldTheExit) {
    for (auto mode : {Leaver::HangAsync, Leaver::BlockThread}) {
        calls.clear();
        // An exit runs once per `SystemApp`, so the second mode needs a new one.
        system = SystemApp();
        add("After", 1, 200);
        add("Stuck", 2, 200, mode);
        testing::internal::CaptureStderr();
        auto begin = std::chrono::steady_clock::now();
        test::run_async(system.on_exit(300ms, 400ms));
        auto took = std::chrono::steady_clock::now() - begin;
        auto err = testing::internal::GetCapturedStderr();
        // Far below the hang, with room for a loaded machine.
        EXPECT_LT(took, 5s) << mode;
        EXPECT_NE(err.find("Stuck on_exit failed: on_exit did not finish within the exit bound"), std::string::npos);
        EXPECT_EQ(called(), (std::vector<std::string>{"Stuck", "After"})) << mode;
    }
}

TEST_F(ExitFixture, AbortsBackgroundTasksBeforeComponentsLeave) {
    runtime::start();
    auto started = std::make_shared<std::atomic<bool>>(false);
    auto seen_abort = std::make_shared<std::atomic<bool>>(false);
    // The flags are passed as arguments, not captured: parameters are kept in the coroutine frame,
    // whereas captures would die with the temporary lambda.
    TaskGroup::global().spawn([](auto started, auto seen) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
        *started = true;
        try {
            co_await timer.async_wait(asio::use_awaitable);
        } catch (const boost::system::system_error&) {
            *seen = true;
        }
    }(started, seen_abort));
    // A task aborted before it begins never runs at all; wait until this one is waiting.
    ASSERT_TRUE(test::eventually([&] { return started->load(); }));
    add("C", 1, 200);
    test::run_async(system.on_exit());
    // Polled, because the catch block may still be on its way when `on_exit()` returns.
    EXPECT_TRUE(test::eventually([&] { return seen_abort->load(); }));
}

// Only `first` has a component, so a count of 1 shows that the second `set_global` changed
// nothing.
TEST(GlobalRegistry, FirstStoredValueStays) {
    SystemApp first, second;
    std::vector<std::string> calls;
    std::mutex mu;
    first.register_app(std::make_shared<Leaver>("first", 200, Leaver::Ok, &calls, &mu), 1);
    set_global(first);
    set_global(second);
    auto global = try_global();
    ASSERT_TRUE(global);
    EXPECT_EQ(global->sort_apps().size(), 1u);
}

}  // namespace
}  // namespace velmora
