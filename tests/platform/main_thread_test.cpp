// Awaiting the Linux shell's main thread from runtime coroutines: answers that
// come at once or late, failures, tasks refused or dropped, many callers at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "base/runtime.hpp"
#include "core/error.hpp"
#include "platform/desktop/linux_shell.hpp"
#include "platform/desktop/main_thread.hpp"

namespace velmora::test {
namespace main_thread_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// What one call saw: its answer or failure, the thread that ran the task, and
// whether the caller came back on its own strand.
struct Seen {
    int value = 0;
    std::string failure;
    std::thread::id ran_on;
    bool on_strand = false;
};

// A shell whose main thread is a thread of the test's, as in a process without
// an event loop.
class MainThread : public ::testing::Test {
protected:
    void SetUp() override {
        runtime::start();
        main = std::jthread([this](std::stop_token stop) { shell->serve_main_tasks(stop); });
        main_id = main.get_id();
    }

    // Awaits `fn` on the main thread from a strand of the runtime; fails the
    // test rather than hang when no answer comes.
    Seen call(DesktopShell& target, std::function<int()> fn) {
        auto strand = asio::make_strand(runtime::io());
        auto done = asio::co_spawn(
            strand,
            [&target, strand, fn]() -> asio::awaitable<Seen> {
                Seen seen;
                try {
                    seen.value = co_await on_main(target, [&] {
                        seen.ran_on = std::this_thread::get_id();
                        return fn();
                    });
                } catch (const std::exception& e) {
                    seen.failure = e.what();
                }
                seen.on_strand = strand.running_in_this_thread();
                co_return seen;
            },
            asio::use_future);
        if (done.wait_for(10s) != std::future_status::ready) {
            ADD_FAILURE() << "no answer from the main thread";
            std::abort();
        }
        return done.get();
    }

    std::shared_ptr<LinuxShell> shell = std::make_shared<LinuxShell>(LinuxShell::Context{"velmora-test", "velmora", "0.1.0"},
                                                                     std::vector<std::string>{"velmora"});
    std::jthread main;
    std::thread::id main_id;
};

TEST_F(MainThread, AnswersAndFailuresReachTheCallerOnItsOwnStrand) {
    struct Case {
        const char* name;
        std::function<int()> fn;
        int value;
        std::string failure;
    };
    const Case cases[] = {
        {"at once", [] { return 7; }, 7, ""},
        // Far beyond the time the caller watches for the answer before it suspends.
        {"late", [] { std::this_thread::sleep_for(20ms); return 8; }, 8, ""},
        {"failing at once", []() -> int { throw Error("window main not found"); }, 0, "window main not found"},
        {"failing late", []() -> int { std::this_thread::sleep_for(20ms); throw Error("gone"); }, 0, "gone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto seen = call(*shell, c.fn);
        EXPECT_EQ(seen.value, c.value);
        EXPECT_EQ(seen.failure, c.failure);
        EXPECT_EQ(seen.ran_on, main_id);
        EXPECT_TRUE(seen.on_strand);
    }
}

// A shell that refuses main-thread work, or takes it and lets it go unrun.
struct RefusingShell : LinuxShell {
    RefusingShell() : LinuxShell({"velmora-test", "velmora", "0.1.0"}, {"velmora"}) {}
    void run_on_main(std::function<void()>) override { throw Error("the event loop has ended"); }
};
struct DroppingShell : LinuxShell {
    DroppingShell() : LinuxShell({"velmora-test", "velmora", "0.1.0"}, {"velmora"}) {}
    void run_on_main(std::function<void()> task) override {
        std::thread([task = std::move(task)]() mutable {
            std::this_thread::sleep_for(20ms);
            task = nullptr;
        }).detach();
    }
};

TEST_F(MainThread, ARefusedOrDroppedTaskFailsItsCallerWithoutRunning) {
    RefusingShell refusing;
    DroppingShell dropping;
    for (auto [target, failure] : {std::pair<DesktopShell*, std::string>{&refusing, "the event loop has ended"},
                                   {&dropping, "main thread dropped the task"}}) {
        SCOPED_TRACE(failure);
        auto seen = call(*target, [] { return 1; });
        EXPECT_EQ(seen.failure, failure);
        EXPECT_EQ(seen.ran_on, std::thread::id());
        EXPECT_TRUE(seen.on_strand);
    }
}

// Callers on every worker at once: each gets its own answer, none waits for a
// wake that was left out because the queue already held tasks.
TEST_F(MainThread, ManyCallersAtOnceEachGetTheirOwnAnswer) {
    constexpr int kCallers = 16, kCalls = 300;
    std::atomic<int> wrong{0};
    std::vector<std::future<void>> callers;
    for (int c = 0; c < kCallers; ++c) {
        callers.push_back(asio::co_spawn(
            asio::make_strand(runtime::io()),
            [this, c, &wrong]() -> asio::awaitable<void> {
                for (int i = 0; i < kCalls; ++i) {
                    const int want = c * kCalls + i;
                    // Now and then an answer later than the caller watches for.
                    int got = co_await on_main(*shell, [want] {
                        if (want % 97 == 0) std::this_thread::sleep_for(1ms);
                        return want;
                    });
                    if (got != want) ++wrong;
                }
            },
            asio::use_future));
    }
    for (auto& caller : callers) ASSERT_EQ(caller.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace main_thread_test
}  // namespace velmora::test
