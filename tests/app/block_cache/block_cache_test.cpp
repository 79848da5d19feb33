// The program's operator new and delete, in a test program of their own (they
// replace the global ones of the whole process).
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "app/block_cache.hpp"

namespace velmora::test {
namespace block_cache_test {

// Calls the replaced functions themselves, past the compiler's folding of
// new/delete pairs.
void* raw_new(std::size_t n) { return ::operator new(n); }
void raw_delete(void* p) { ::operator delete(p); }
void raw_delete(void* p, std::size_t n) { ::operator delete(p, n); }

class BlockCache : public ::testing::Test {
protected:
    void SetUp() override {
        if (!block_cache::active()) GTEST_SKIP() << "sanitizer builds keep the library's operator new";
    }
};

TEST_F(BlockCache, a_freed_block_serves_the_next_request_of_its_class_on_its_thread) {
    // Sizes on both sides of the C library's own per-thread cache (1 KiB),
    // up to the largest kept; freed sized and unsized.
    for (std::size_t size : {24u, 700u, 1100u, 5000u, 21872u, 65536u}) {
        for (bool sized : {false, true}) {
            void* p = raw_new(size);
            std::memset(p, 0x5a, size);
            sized ? raw_delete(p, size) : raw_delete(p);
            // A request a little smaller falls in the same class.
            void* q = raw_new(size - size / 16);
            EXPECT_EQ(q, p) << size << (sized ? " sized" : " unsized");
            raw_delete(q);
        }
    }
    // Above the largest class, blocks go back to the C library.
    const std::size_t before = block_cache::cached_bytes();
    void* big = raw_new(70000);
    raw_delete(big);
    EXPECT_EQ(block_cache::cached_bytes(), before);
}

TEST_F(BlockCache, every_block_handed_out_holds_its_request_whole) {
    // Live blocks of every size from 0 to past the largest class, each filled
    // to its end: a block too small for its class would overwrite its
    // neighbour's pattern. Then freed, taken again from the cache and checked
    // once more.
    for (int pass = 0; pass < 2; ++pass) {
        std::vector<std::pair<unsigned char*, std::size_t>> live;
        for (std::size_t size = 0; size <= 70000; size += size < 2048 ? 1 : 97) {
            auto* p = static_cast<unsigned char*>(raw_new(size));
            ASSERT_GE(::malloc_usable_size(p), size);
            std::memset(p, static_cast<int>(size & 0xff), size);
            live.emplace_back(p, size);
        }
        for (auto& [p, size] : live) {
            for (std::size_t i = 0; i < size; i += 61) {
                ASSERT_EQ(p[i], static_cast<unsigned char>(size & 0xff)) << size;
            }
            (size % 2) ? raw_delete(p, size) : raw_delete(p);
        }
    }
}

TEST_F(BlockCache, a_thread_keeps_a_bounded_cache_and_gives_it_back_when_it_ends) {
    const auto in_use = [] { return ::mallinfo2().uordblks; };
    const std::size_t start = in_use();
    std::size_t kept = 0;
    std::thread([&] {
        // Far more than any cache should keep, in many classes at once.
        std::vector<void*> blocks;
        for (int i = 0; i < 2000; ++i) blocks.push_back(raw_new(64 + (i % 200) * 160));
        for (void* p : blocks) raw_delete(p);
        kept = block_cache::cached_bytes();
    }).join();
    EXPECT_GT(kept, 0u);
    EXPECT_LE(kept, block_cache::kThreadBytes);
    // The thread's end freed what it kept (a little slack for the runtime's
    // own thread bookkeeping).
    EXPECT_LT(in_use(), start + (std::size_t(16) << 10));
}

TEST_F(BlockCache, a_drain_gives_a_running_threads_blocks_back_before_it_ends) {
    const auto in_use = [] { return ::mallinfo2().uordblks; };
    std::size_t kept = 0, held_before = 0, held_after = 0, left = 1;
    std::thread([&] {
        std::vector<void*> blocks;
        for (int i = 0; i < 2000; ++i) blocks.push_back(raw_new(64 + (i % 200) * 160));
        for (void* p : blocks) raw_delete(p);
        kept = block_cache::cached_bytes();
        held_before = in_use();
        block_cache::drain_this_thread();
        held_after = in_use();
        left = block_cache::cached_bytes();
    }).join();
    EXPECT_GT(kept, std::size_t(64) << 10);
    EXPECT_EQ(left, 0u);
    // What the cache held is the C library's again, for a trim to return
    // (but for the few small blocks its own per-thread cache takes).
    EXPECT_GE(static_cast<std::int64_t>(held_before) - static_cast<std::int64_t>(held_after),
              static_cast<std::int64_t>(kept) - (std::int64_t(32) << 10));
}

TEST_F(BlockCache, a_block_freed_on_another_thread_is_kept_there) {
    void* p = raw_new(3000);
    void* taken = nullptr;
    std::thread([&] {
        raw_delete(p);
        taken = raw_new(3000);
        raw_delete(taken);
    }).join();
    EXPECT_EQ(taken, p);
    // The thread's cache went with it: this thread has its own.
    void* here = raw_new(3000);
    std::memset(here, 1, 3000);
    raw_delete(here);
}

TEST_F(BlockCache, a_request_the_machine_cannot_meet_is_refused_as_the_standard_says) {
    const std::size_t huge = std::size_t(1) << 62;
    EXPECT_THROW(
        {
            void* p = raw_new(huge);
            raw_delete(p);
        },
        std::bad_alloc);
    void* p = ::operator new(huge, std::nothrow);
    EXPECT_EQ(p, nullptr);
    // The new handler is asked each time the C library refuses, until it
    // gives up.
    static int asked = 0;
    asked = 0;
    auto previous = std::set_new_handler([] {
        if (++asked == 2) std::set_new_handler(nullptr);
    });
    EXPECT_THROW(
        {
            void* q = raw_new(huge);
            raw_delete(q);
        },
        std::bad_alloc);
    EXPECT_EQ(asked, 2);
    // A handler that throws leaves the nothrow form returning null.
    std::set_new_handler([] { throw std::bad_alloc(); });
    EXPECT_EQ(::operator new(huge, std::nothrow), nullptr);
    EXPECT_EQ(::operator new[](huge, std::nothrow), nullptr);
    std::set_new_handler(previous);
}

}  // namespace block_cache_test
}  // namespace velmora::test
