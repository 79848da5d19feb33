// Runs blocking database work off the asynchronous workers.
#pragma once

#include <algorithm>
#include <mutex>
#include <type_traits>
#include <vector>

#include "base/db/database.hpp"
#include "base/runtime.hpp"
#include "core/held_locks.hpp"

namespace velmora::db {

// Every blocking SQLite call of the DAOs and the migrator goes through here.
template <class F>
auto offload(F f) {
    return runtime::blocking(std::move(f));
}

// A write under the table locks `locks`, taken in address order so that two
// writes never wait on each other. A short one (a row or a few) runs where
// it is asked when it can begin at once: the locks free, a connection idle,
// the database's write lock free, no sync of the log due, and no cache lock
// held by the asking thread, whose row or shard the write's cache change
// would then wait on (a row read for the call's argument, a walk of a cache
// that starts the write). A commit that does not sync takes microseconds,
// where the hand-off to the blocking pool and back took several times that.
// Otherwise, or when a call in it refused to wait, the whole write runs on
// the blocking pool and waits there, while the asking thread goes on and
// lets its locks go. `f` must change nothing before its first statement, and
// its cache only after its commit, so a write that refused can run again.
template <class F>
auto write_under(DbConn db, std::vector<std::mutex*> locks, bool short_write, F f)
    -> boost::asio::awaitable<std::invoke_result_t<F&>> {
    std::sort(locks.begin(), locks.end());
    locks.erase(std::unique(locks.begin(), locks.end()), locks.end());
    if (short_write && db->writes_here() && held_locks::none()) {
        std::vector<std::unique_lock<std::mutex>> held;
        for (auto* m : locks) {
            std::unique_lock<std::mutex> lock(*m, std::try_to_lock);
            if (!lock.owns_lock()) break;
            held.push_back(std::move(lock));
        }
        if (held.size() == locks.size()) {
            const Immediate here;
            try {
                co_return f();
            } catch (...) {
                if (!Immediate::refused()) throw;
            }
        }
    }
    co_return co_await offload([&] {
        std::vector<std::unique_lock<std::mutex>> held;
        for (auto* m : locks) held.emplace_back(*m);
        return f();
    });
}

}  // namespace velmora::db
