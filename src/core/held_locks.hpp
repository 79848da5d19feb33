// The cache locks a thread holds: a shared row's guards and a row cache's
// shard sections. A write that could run on the asking thread runs there
// only while that thread holds none, since its cache change takes such locks
// and would wait on the thread itself.
#pragma once

#include <cstdint>
#include <source_location>
#include <utility>

namespace velmora::held_locks {

// This thread's count, changed by this thread alone.
inline int& mine() noexcept {
    thread_local int count = 0;
    return count;
}

// Whether this thread holds no cache lock now.
inline bool none() noexcept { return mine() == 0; }

std::uint64_t next_thread_number() noexcept;

// A number for this thread, never given to another: the system's thread ids
// (and the thread-local storage a count lives in) come back for later threads.
inline std::uint64_t this_thread() noexcept {
    thread_local std::uint64_t self = 0;
    if (self == 0) self = next_thread_number();
    return self;
}

// A hold given back on another thread than took it (one held across a
// suspension) changes no count: the taker's may belong to a thread that has
// ended or to a later one in its place. Logged once per place it was taken.
void given_back_elsewhere(const std::source_location& taken);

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
    Hold(const void* cell, bool exclusive, const std::source_location& where) noexcept
        : taker_(this_thread()), where_(where) {
        ++mine();
#ifdef VELMORA_LOCK_CHECKS
        token_ = taking(cell, exclusive, where);
#else
        (void)cell;
        (void)exclusive;
#endif
    }
    ~Hold() {
        if (taker_ == 0) return;
#ifdef VELMORA_LOCK_CHECKS
        given_back(token_);
#endif
        if (taker_ == this_thread()) --mine();
        else given_back_elsewhere(where_);
    }
    Hold(Hold&& o) noexcept : taker_(std::exchange(o.taker_, 0)), where_(o.where_) {
#ifdef VELMORA_LOCK_CHECKS
        token_ = o.token_;
#endif
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    Hold& operator=(Hold&&) = delete;

private:
    std::uint64_t taker_;  // 0 once moved from
    std::source_location where_;
#ifdef VELMORA_LOCK_CHECKS
    std::uint64_t token_ = 0;
#endif
};

}  // namespace velmora::held_locks
