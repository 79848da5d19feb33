/*
 * Hands out thread numbers, logs locks given back on the wrong thread and, under
 * VELMORA_LOCK_CHECKS, keeps a registry of the locks held now. There, taking records a hold and
 * returns a token, and given_back removes the hold by that token. A thread that would wait on
 * itself ends the process, with both places printed.
 */
#include "core/held_locks.hpp"

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include <spdlog/spdlog.h>

namespace velmora::held_locks {

std::uint64_t next_thread_number() noexcept {
    // Only uniqueness matters, so relaxed order is enough. Adding 1 makes the first number 1,
    // which leaves 0 free.
    static std::atomic<std::uint64_t> next{0};
    return next.fetch_add(1, std::memory_order_relaxed) + 1;
}

void given_back_elsewhere(const std::source_location& taken) {
    static std::mutex mutex;
    // Never destroyed, as holds may come back after static destruction.
    static auto* logged = new std::set<std::pair<std::string, unsigned>>;
    {
        std::lock_guard lock(mutex);
        // Each file and line is logged once; a repeat fails to insert and returns. The mutex is
        // released before the logging call.
        if (!logged->emplace(taken.file_name(), static_cast<unsigned>(taken.line())).second) return;
    }
    spdlog::error("[lock] a cache lock taken at {}:{} ({}) was given back on another thread; no count was changed",
                  taken.file_name(), taken.line(), taken.function_name());
}

}  // namespace velmora::held_locks

#ifdef VELMORA_LOCK_CHECKS

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace velmora::held_locks {
namespace {

// One current hold. The cell serves only as an address to compare and is not read through.
struct Site {
    const void* cell;
    bool exclusive;
    std::source_location where;
    std::thread::id thread;
};

struct Registry {
    std::mutex mutex;
    std::uint64_t next = 0;
    std::unordered_map<std::uint64_t, Site> held;
};

// Never destroyed: holds are given back by threads that outlive static destruction.
Registry& registry() {
    static auto* r = new Registry;
    return *r;
}

[[noreturn]] void fail(const char* what, const std::source_location& now, const Site& before) {
    std::fprintf(stderr,
                 "lock check: %s\n  now:    %s:%u (%s)\n  before: %s:%u (%s), %s\n", what, now.file_name(),
                 static_cast<unsigned>(now.line()), now.function_name(), before.where.file_name(),
                 static_cast<unsigned>(before.where.line()), before.where.function_name(),
                 before.exclusive ? "written" : "read");
    std::fflush(stderr);
    // Raised, not abort(): an embedded engine may replace abort with a fault of its own.
    std::signal(SIGABRT, SIG_DFL);
    std::raise(SIGABRT);
    // Reached only if raise returns, for instance with the signal blocked; it keeps the promise
    // not to return.
    std::_Exit(134);
}

}  // namespace

std::uint64_t taking(const void* cell, bool exclusive, const std::source_location& where) {
    auto& r = registry();
    const auto self = std::this_thread::get_id();
    std::lock_guard lock(r.mutex);
    for (const auto& [token, site] : r.held) {
        // Holds of other threads are skipped: waiting for them is ordinary, while waiting for
        // oneself never ends.
        if (site.cell != cell || site.thread != self) continue;
        if (exclusive) fail("a write of a lock this thread already holds waits on itself", where, site);
        // A read over this thread's own read passes and gets a second entry, so each hold needs
        // its own token.
        if (site.exclusive) fail("a read of a lock this thread holds for writing waits on itself", where, site);
    }
    // Counted up first, so tokens start at 1 and are not reused after a hold ends.
    const auto token = ++r.next;
    r.held.emplace(token, Site{cell, exclusive, where, self});
    return token;
}

void given_back(std::uint64_t token) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.held.find(token);
    // An unknown token, such as 0 or one already given back, is ignored.
    if (it == r.held.end()) return;
    // Checked before the erase, because the report still needs the recorded place.
    if (it->second.thread != std::this_thread::get_id())
        fail("a lock given back on another thread than took it (held across a suspension)",
             std::source_location::current(), it->second);
    r.held.erase(it);
}

}  // namespace velmora::held_locks

#endif
