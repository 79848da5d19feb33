// An operation raced against its cancel token with one spawned task.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "base/runtime.hpp"
#include "base/until_cancelled.hpp"
#include "support/async.hpp"

namespace velmora::test {
namespace until_cancelled_test {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Where the cancel finds the run: never started when it came before, stopped
// in the middle of its wait when it came during it (from another thread, or
// as the awaiting task's own cancellation), left as it ended when it came
// after; a failure is thrown again. The run is on a strand.
TEST(UntilCancelled, stops_the_run_where_the_cancel_finds_it) {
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
        std::atomic<bool> started{false}, aborted{false}, on_strand{false}, ended{false};
        const bool waits = c.when == When::DuringFromThread || c.when == When::DuringByTheAwaitingTask;
        auto op = [&]() -> asio::awaitable<int> {
            started = true;
            auto ex = co_await asio::this_coro::executor;
            on_strand = race_ops::is_strand(ex);
            if (c.throws) {
                ended = true;
                throw std::runtime_error("the run failed");
            }
            if (waits) {
                asio::steady_timer timer(ex, 10s);
                try {
                    co_await timer.async_wait(asio::use_awaitable);
                } catch (const boost::system::system_error& e) {
                    aborted = e.code() == asio::error::operation_aborted;
                    ended = true;
                    throw;
                }
            }
            ended = true;
            co_return 7;
        };
        auto strand = asio::make_strand(runtime::io());
        asio::cancellation_signal outer;
        const auto t0 = std::chrono::steady_clock::now();
        auto done = asio::co_spawn(strand, until_cancelled(token, op()),
                                   asio::bind_cancellation_slot(outer.slot(), asio::use_future));
        if (waits) {
            ASSERT_TRUE(eventually([&] { return started.load(); }));
            std::this_thread::sleep_for(20ms);  // into its wait
            if (c.when == When::DuringFromThread) {
                std::thread([token] { token.cancel(); }).join();
            } else {
                asio::post(strand, [&outer] { outer.emit(asio::cancellation_type::terminal); });
            }
        }
        ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
        // The caller's frame may hold what the run uses: it unwinds only after the run.
        if (c.when == When::DuringByTheAwaitingTask) EXPECT_TRUE(ended.load());
        if (c.when == When::After) token.cancel();
        if (c.throws) {
            EXPECT_THROW(done.get(), std::runtime_error);
        } else if (c.when == When::DuringByTheAwaitingTask) {
            EXPECT_THROW(done.get(), boost::system::system_error);
        } else {
            EXPECT_EQ(done.get(), c.want);
        }
        // The stopped run ends too, soon after, and not by its 10 s timer.
        if (c.want_started) EXPECT_TRUE(eventually([&] { return ended.load(); }));
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
        EXPECT_EQ(started.load(), c.want_started);
        EXPECT_EQ(aborted.load(), c.want_aborted);
        if (c.want_started) EXPECT_TRUE(on_strand.load());
    }
}

// Runs on the bare runtime pool that end just as their tokens are cancelled
// from two other threads: each ends once, cancelled or with its value.
TEST(UntilCancelled, runs_ending_as_their_tokens_are_cancelled_from_other_threads_end_once) {
    runtime::start();
    auto quick = [](CancelToken started) -> asio::awaitable<int> {
        started.cancel();
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        co_return 1;
    };
    for (int round = 0; round < 50; ++round) {
        std::vector<CancelToken> tokens(50), started(50);
        std::vector<std::future<std::optional<int>>> runs;
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            runs.push_back(asio::co_spawn(runtime::io(), until_cancelled(tokens[i], quick(started[i])), asio::use_future));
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

}  // namespace until_cancelled_test
}  // namespace velmora::test
