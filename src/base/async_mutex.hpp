// A mutual-exclusion lock awaited by coroutines: waiting suspends the task
// instead of blocking a worker, waiters are served in the order they asked,
// and the holder may await while holding it.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace velmora {

class AsyncMutex {
public:
    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncMutex* owner) : owner_(owner) {}
        Guard(Guard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                unlock();
                owner_ = std::exchange(o.owner_, nullptr);
            }
            return *this;
        }
        ~Guard() { unlock(); }
        void unlock() {
            if (owner_) std::exchange(owner_, nullptr)->release();
        }

    private:
        AsyncMutex* owner_ = nullptr;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Completes once the lock is held. A wait that is abandoned (its task
    // destroyed) leaves the lock as it was.
    boost::asio::awaitable<Guard> lock();
    // The lock when it is free, without waiting.
    bool try_lock(Guard& out);

private:
    struct Waiter;
    void release();

    std::mutex mutex_;
    bool locked_ = false;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace velmora
