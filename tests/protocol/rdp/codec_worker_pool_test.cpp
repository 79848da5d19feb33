#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "protocol/rdp/codec/worker_pool.hpp"

namespace velmora::rdp {
namespace {

// Several sessions decode at once, some of their work nested (a tile set
// inside a frame): every index runs exactly once, and all have run when the
// call returns.
TEST(CodecPool, concurrent_and_nested_calls_run_each_index_once_before_returning) {
    constexpr int callers = 6, rounds = 300;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < callers; ++c)
        threads.emplace_back([&, c] {
            for (int r = 0; r < rounds; ++r) {
                const std::size_t count = std::size_t((r * 7 + c * 13) % 70);
                auto runs = std::make_unique<std::atomic<int>[]>(count + 1);
                codec_pool::parallel_for(count, [&](std::size_t i) {
                    if (i >= count) {
                        ++wrong;
                        return;
                    }
                    if (r % 5 == 0 && i % 16 == 0) {
                        std::atomic<int> inner{0};
                        codec_pool::parallel_for(9, [&](std::size_t) { ++inner; });
                        if (inner != 9) ++wrong;
                    }
                    ++runs[i];
                });
                for (std::size_t i = 0; i < count; ++i)
                    if (runs[i].load() != 1) ++wrong;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Slow items keep helpers busy past the caller's own share: the caller still
// waits for them, and helpers do take part (the pool is more than the caller).
TEST(CodecPool, the_caller_waits_for_slow_items_taken_by_helpers) {
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> finished{0};
        std::atomic<int> on_other_threads{0};
        const auto caller = std::this_thread::get_id();
        codec_pool::parallel_for(8, [&](std::size_t i) {
            if (std::this_thread::get_id() != caller) ++on_other_threads;
            std::this_thread::sleep_for(std::chrono::milliseconds(i % 2 ? 3 : 1));
            ++finished;
        });
        ASSERT_EQ(finished.load(), 8);
        if (on_other_threads > 0) return;
    }
    ADD_FAILURE() << "no helper ever took an item";
}

// Buffers populated ahead hold exactly their value, whether or not the
// kernel populates them and however their ends fall on pages.
TEST(CodecPool, filled_buffers_hold_their_value_at_every_size) {
    for (const std::size_t n : {std::size_t(0), std::size_t(1), std::size_t(4095), std::size_t(512 << 10) - 1,
                                std::size_t(512 << 10), std::size_t(3 << 20) + 7}) {
        const Bytes b = codec_pool::filled(n, 0xA5);
        ASSERT_EQ(b.size(), n);
        EXPECT_EQ(std::count(b.begin(), b.end(), 0xA5), std::ptrdiff_t(n)) << n;
    }
}

}  // namespace
}  // namespace velmora::rdp
