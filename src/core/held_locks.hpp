// The cache locks a thread holds: a shared row's guards and a row cache's
// shard sections. A write that could run on the asking thread runs there
// only while that thread holds none, since its cache change takes such locks
// and would wait on the thread itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <source_location>
#include <utility>

namespace velmora::held_locks {

// This thread's count. A hold given back on another thread (one held across
// a suspension) lowers the count of the thread that took it.
inline std::atomic<int>& mine() noexcept {
    thread_local std::atomic<int> count{0};
    return count;
}

// Whether this thread holds no cache lock now.
inline bool none() noexcept { return mine().load(std::memory_order_relaxed) == 0; }

#ifdef VELMORA_LOCK_CHECKS
// Checks and records one hold of `cell`'s lock before it is taken: a thread
// taking a row for writing that it already holds, or reading one it holds for
// writing, would wait on itself forever. Such a take, and a hold given back on
// another thread than the one that took it, print both places and abort.
std::uint64_t taking(const void* cell, bool exclusive, const std::source_location& where);
void given_back(std::uint64_t token);
#endif

// Counts (and, with the checks, records) one hold for its lifetime. Declared
// before the lock it covers, so the check runs before the lock is waited on.
class Hold {
public:
    Hold(const void* cell, bool exclusive, const std::source_location& where) noexcept : owner_(&mine()) {
        owner_->fetch_add(1, std::memory_order_relaxed);
#ifdef VELMORA_LOCK_CHECKS
        token_ = taking(cell, exclusive, where);
#else
        (void)cell;
        (void)exclusive;
        (void)where;
#endif
    }
    ~Hold() {
        if (!owner_) return;
#ifdef VELMORA_LOCK_CHECKS
        given_back(token_);
#endif
        owner_->fetch_sub(1, std::memory_order_relaxed);
    }
    Hold(Hold&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {
#ifdef VELMORA_LOCK_CHECKS
        token_ = o.token_;
#endif
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    Hold& operator=(Hold&&) = delete;

private:
    std::atomic<int>* owner_;
#ifdef VELMORA_LOCK_CHECKS
    std::uint64_t token_ = 0;
#endif
};

}  // namespace velmora::held_locks
