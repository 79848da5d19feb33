// The cache locks a thread holds: counted per thread, and with the lock
// checks built in, a thread that would wait on a row lock it holds itself
// aborts at once naming both places, as does a guard given back on another
// thread than took it; without them such a guard changes no thread's count.
#include <gtest/gtest.h>

#include <latch>
#include <optional>
#include <string>
#include <thread>

#include "core/shared.hpp"
#include "support/log_capture.hpp"

namespace velmora {
namespace held_locks_test {

TEST(HeldLocks, a_thread_counts_its_own_guards_and_no_other_thread_sees_them) {
    Shared<int> row(1);
    EXPECT_TRUE(held_locks::none());
    std::optional<Shared<int>::ReadGuard> held;
    held.emplace(row.read());
    EXPECT_FALSE(held_locks::none());
    bool other_holds = true;
    std::thread([&] { other_holds = !held_locks::none(); }).join();
    EXPECT_FALSE(other_holds);
    held.reset();
    EXPECT_TRUE(held_locks::none());
    {
        auto writing = row.write();
        EXPECT_FALSE(held_locks::none());
    }
    EXPECT_TRUE(held_locks::none());
}

#ifndef VELMORA_LOCK_CHECKS
TEST(HeldLocks, a_hold_given_back_after_its_taker_ended_changes_no_count_and_names_where_it_was_taken) {
    test::LogCapture log;
    int cell = 0;
    const auto taken = std::source_location::current();
    std::optional<held_locks::Hold> held;
    std::thread([&] { held.emplace(&cell, false, taken); }).join();
    // A fresh thread, most likely on the ended taker's stack and storage,
    // while the hold comes back on this one.
    std::latch started(1), given(1);
    bool fresh_none = false, fresh_counts = false, fresh_none_after = false;
    std::thread fresh([&] {
        started.count_down();
        given.wait();
        fresh_none = held_locks::none();
        {
            const held_locks::Hold own(&cell, true, std::source_location::current());
            fresh_counts = !held_locks::none();
        }
        fresh_none_after = held_locks::none();
    });
    started.wait();
    held.reset();
    given.count_down();
    fresh.join();
    EXPECT_TRUE(fresh_none);
    EXPECT_TRUE(fresh_counts);
    EXPECT_TRUE(fresh_none_after);
    EXPECT_TRUE(held_locks::none());
    // A second give-back from the same place is not logged again.
    std::thread([&] { held.emplace(&cell, false, taken); }).join();
    held.reset();
    EXPECT_TRUE(held_locks::none());
    const std::string line = "[lock] a cache lock taken at " + std::string(taken.file_name()) + ":" +
                             std::to_string(taken.line()) + " (" + taken.function_name() +
                             ") was given back on another thread; no count was changed";
    EXPECT_EQ(log.count(line), 1u) << testing::PrintToString(log.lines());
}
#endif

#ifdef VELMORA_LOCK_CHECKS
constexpr int kReadAt = __LINE__ + 2;
void read_then_write(const Shared<int>& row) {
    auto reading = row.read();
    auto writing = row.write();
}

class HeldLocksDeath : public testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(HeldLocksDeath, a_write_of_a_row_this_thread_reads_aborts_naming_both_places) {
    Shared<int> row(1);
    const std::string places = "waits on itself\n  now: +[^\n]*held_locks_test.cpp:" + std::to_string(kReadAt + 1) +
                               " [^\n]*\n  before: [^\n]*held_locks_test.cpp:" + std::to_string(kReadAt) + " ";
    EXPECT_DEATH(read_then_write(row), places);
    EXPECT_DEATH(
        {
            auto writing = row.write();
            (void)row.get();
        },
        "a read of a lock this thread holds for writing waits on itself");
}

TEST_F(HeldLocksDeath, a_guard_given_back_on_another_thread_aborts_naming_where_it_was_taken) {
    Shared<int> row(1);
    EXPECT_DEATH(
        {
            std::optional<Shared<int>::ReadGuard> held;
            held.emplace(row.read());
            std::thread([&] { held.reset(); }).join();
        },
        "given back on another thread[^\n]*\n[^\n]*\n  before: [^\n]*held_locks_test.cpp:");
}

TEST_F(HeldLocksDeath, reads_of_one_row_on_one_thread_and_writes_of_other_rows_go_through) {
    Shared<int> row(1), other(2);
    auto first = row.read();
    auto second = row.read();
    *other.write() = 3;
    EXPECT_EQ(other.get(), 3);
}
#endif

}  // namespace held_locks_test
}  // namespace velmora
