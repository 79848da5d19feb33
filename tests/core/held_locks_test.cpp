// The cache locks a thread holds: counted per thread, and with the lock
// checks built in, a thread that would wait on a row lock it holds itself
// aborts at once naming both places, as does a guard given back on another
// thread than took it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include "core/shared.hpp"

namespace velmora {
namespace held_locks_test {

TEST(HeldLocks, a_thread_counts_its_own_guards_and_a_guard_given_back_elsewhere_uncounts_its_taker) {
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
