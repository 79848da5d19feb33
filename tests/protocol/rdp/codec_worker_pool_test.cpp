#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "protocol/rdp/codec/picture_memory.hpp"
#include "protocol/rdp/codec/worker_pool.hpp"

namespace velmora::rdp {
namespace codec_worker_pool_test {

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

// Picture buffers hold exactly their values at sizes either side of where
// they leave the heap and however their ends fall on pages, also when they
// grow from the heap into a mapping and from one mapping into another.
TEST(PictureMemory, buffers_keep_their_values_across_sizes_and_growth) {
    const std::size_t from = picture_memory::kMappedFrom;
    for (const std::size_t n : {std::size_t(0), std::size_t(1), std::size_t(4095), from - 1, from, from + 1,
                                std::size_t(2 << 20), std::size_t(3 << 20) + 7, std::size_t(8355840)}) {
        PictureBytes b(n, 0xA5);
        ASSERT_EQ(b.size(), n);
        EXPECT_EQ(std::count(b.begin(), b.end(), 0xA5), std::ptrdiff_t(n)) << n;
        if (n >= from) EXPECT_EQ(std::uintptr_t(b.data()) % (2 << 20), 0u) << n;
        for (std::size_t i = 0; i < n; i += 4093) b[i] = std::uint8_t(i / 4093);
        const PictureBytes copy = b;
        b.resize(n + from + 5, 0x3C);  // into a new, larger mapping
        for (std::size_t i = 0; i < n; i += 4093) ASSERT_EQ(b[i], std::uint8_t(i / 4093)) << n;
        EXPECT_EQ(std::count(b.begin() + std::ptrdiff_t(n), b.end(), 0x3C), std::ptrdiff_t(from + 5)) << n;
        EXPECT_TRUE(std::equal(copy.begin(), copy.end(), b.begin())) << n;
        PictureBytes moved = std::move(b);
        EXPECT_EQ(moved.size(), n + from + 5);
    }
}

// A released buffer is handed out again for its own length only, once, and
// no more than 64 MiB of released buffers is held back from the kernel; a
// larger one is not kept at all.
TEST(PictureMemory, released_buffers_come_back_for_their_length_once_and_are_bounded) {
    const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
    const std::size_t length = (std::size_t(8) << 20) + 3 * page;  // a length no other test uses
    std::vector<void*> buffers;
    for (int i = 0; i < 10; ++i) buffers.push_back(picture_memory::map(length));
    for (void* p : buffers) picture_memory::unmap(p, length);
    const picture_memory::Held held = picture_memory::held();
    EXPECT_LE(held.bytes, std::size_t(64) << 20);
    EXPECT_GE(held.buffers, 7u);
    EXPECT_EQ(held.bytes, held.buffers * length);

    // Another length, released last: the newest kept buffer.
    void* other = picture_memory::map(length + page);
    picture_memory::unmap(other, length + page);
    void* a = picture_memory::map(length);
    void* b = picture_memory::map(length);
    EXPECT_NE(a, b);
    for (void* p : {a, b}) EXPECT_EQ(std::count(buffers.begin(), buffers.end(), p), 1);
    EXPECT_EQ(picture_memory::map(length + page), other);
    const picture_memory::Held now = picture_memory::held();
    EXPECT_EQ(now.bytes, now.buffers * length);
    // What comes back is writable memory of the full length.
    std::fill_n(static_cast<std::uint8_t*>(a), length, 0x5A);
    EXPECT_EQ(std::count(static_cast<std::uint8_t*>(a), static_cast<std::uint8_t*>(a) + length, 0x5A),
              std::ptrdiff_t(length));

    const std::size_t large = (std::size_t(64) << 20) + page;
    void* big = picture_memory::map(large);
    const picture_memory::Held before = picture_memory::held();
    picture_memory::unmap(big, large);
    EXPECT_EQ(picture_memory::held().buffers, before.buffers);

    for (void* p : {a, b}) picture_memory::unmap(p, length);
    picture_memory::unmap(other, length + page);
    EXPECT_LE(picture_memory::held().bytes, std::size_t(64) << 20);
}

// A kept buffer left unused is handed back to the kernel lazily, without
// any further call: the process's lazily freed memory grows by about it.
TEST(PictureMemory, kept_buffers_left_unused_are_handed_back_lazily) {
    // -1 where the kernel does not report it.
    auto lazy_free_kib = [] {
        std::ifstream in("/proc/self/smaps_rollup");
        std::string key;
        long long value = -1;
        while (in >> key) {
            if (key == "LazyFree:") {
                in >> value;
                return value;
            }
            in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
        }
        return value;
    };
    if (lazy_free_kib() < 0) GTEST_SKIP() << "the kernel reports no lazily freed memory";
    const std::size_t length = (std::size_t(6) << 20) + 5 * std::size_t(sysconf(_SC_PAGESIZE));
    void* p = picture_memory::map(length);
    std::fill_n(static_cast<std::uint8_t*>(p), length, 1);
    const long long want = lazy_free_kib() + static_cast<long long>(length / 1024 / 2);
    picture_memory::unmap(p, length);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (lazy_free_kib() < want && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_GE(lazy_free_kib(), want);
}

}  // namespace
}  // namespace velmora::rdp
