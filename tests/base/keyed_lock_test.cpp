#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "base/keyed_lock.hpp"
#include "base/runtime.hpp"
#include "support/async.hpp"

namespace velmora {
namespace keyed_lock_test {

namespace asio = boost::asio;
using test::run_async;

TEST(KeyedLocks, a_key_is_kept_only_while_held_or_waited_for) {
    KeyedLocks locks;
    auto first = run_async(locks.lock("chat-1"));
    EXPECT_EQ(locks.size(), 1u);

    // A second caller waits on the same entry; the first letting go hands it
    // over. It runs on a context of its own: once that has nothing left to
    // run, the second caller is parked on the lock, not on its way to it.
    asio::io_context own;
    auto second = asio::co_spawn(own, locks.lock("chat-1"), asio::use_future);
    own.poll();
    EXPECT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_EQ(locks.size(), 1u);
    own.restart();
    first.reset();
    own.run();
    ASSERT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    auto held = second.get();
    EXPECT_EQ(locks.size(), 1u);
    held.reset();
    EXPECT_EQ(locks.size(), 0u);

    for (int i = 0; i < 100; ++i) run_async(locks.lock("chat-" + std::to_string(i)));
    EXPECT_EQ(locks.size(), 0u);
}

// Many holders over a few keys on every thread of the runtime: entries go
// and come back all the time, and no two holders of one key ever overlap.
TEST(KeyedLocks, dropping_unused_keys_keeps_each_key_exclusive) {
    runtime::start();
    KeyedLocks locks;
    constexpr int kKeys = 3, kWorkers = 24, kRounds = 200;
    std::array<std::atomic<int>, kKeys> inside{};
    std::atomic<int> overlaps{0};
    std::atomic<int> entered{0};
    auto worker = [&](int w) -> asio::awaitable<void> {
        for (int r = 0; r < kRounds; ++r) {
            const int k = (w + r) % kKeys;
            auto guard = co_await locks.lock("key-" + std::to_string(k));
            if (inside[k].fetch_add(1) != 0) overlaps.fetch_add(1);
            entered.fetch_add(1);
            // Gives the other threads a turn while the key is held.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            inside[k].fetch_sub(1);
        }
    };
    std::vector<std::future<void>> done;
    for (int w = 0; w < kWorkers; ++w)
        done.push_back(asio::co_spawn(asio::make_strand(runtime::io()), worker(w), asio::use_future));
    for (auto& f : done) f.get();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(entered.load(), kWorkers * kRounds);
    EXPECT_EQ(locks.size(), 0u);
}

}  // namespace keyed_lock_test
}  // namespace velmora
