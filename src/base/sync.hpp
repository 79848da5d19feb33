// Asynchronous waiting primitives shared by sessions, inboxes and handlers:
// a mutex whose lock is awaited, a wake-all signal, and the failure text of
// an awaited operation. Both are safe to use
// from any thread and any strand. Include only from .cpp files.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>

#include "core/error.hpp"

namespace velmora {

// A mutex awaited by coroutines; the holder may await while holding it.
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

    AsyncMutex();
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    boost::asio::awaitable<Guard> lock();

private:
    void release();
    using Token = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    Token token_;
};

// Wakes every task that subscribed before `notify_all`. A waiter subscribes
// first, then looks at the state it waits for, then waits: a change made
// between the look and the wait is not missed.
class Notify {
public:
    class Waiter;
    // What a waiter is woken through; one may serve several subscriptions.
    using Wake = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

    Notify();
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;

    Waiter subscribe();
    // As `subscribe`, woken through `wake` (see `wait_until`).
    Waiter subscribe(std::shared_ptr<Wake> wake);
    void notify_all();

    struct Entry;
    struct Core;

private:
    // Shared with every waiter, so that a waiter may outlive the signal.
    std::shared_ptr<Core> core_;

public:
    class Waiter {
    public:
        Waiter(Waiter&&) noexcept = default;
        Waiter& operator=(Waiter&&) = delete;
        ~Waiter();
        // Ends when the signal fires (at once if it fired since subscribe).
        boost::asio::awaitable<void> wait();
        // As `wait`; false when `limit` passed first.
        boost::asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration limit);

    private:
        friend class Notify;
        Waiter(std::shared_ptr<Core> core, std::shared_ptr<Entry> entry)
            : core_(std::move(core)), entry_(std::move(entry)) {}
        std::shared_ptr<Core> core_;
        std::shared_ptr<Entry> entry_;
    };
};

// Cooperative cancellation: set once, never cleared; waiters are woken once.
// Copies share one state; a waiter may outlive every copy (it then waits
// for a cancel that can no longer come).
class CancelToken {
public:
    CancelToken();
    // Marks the token cancelled; true for the call that did it.
    bool cancel() const;
    bool is_cancelled() const;
    // Subscribe, then check `is_cancelled`, then wait (see Notify).
    Notify::Waiter subscribe() const;
    Notify::Waiter subscribe(std::shared_ptr<Notify::Wake> wake) const;
    // Ends once the token is cancelled.
    boost::asio::awaitable<void> wait() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Waits, in the calling task alone, for the first of: `ready()` holding
// (looked at once, then after each signal of `signal`), a token of `stop`
// cancelled, `deadline`. Nothing runs beside it, so whichever comes first
// ends the wait with nothing to cancel and nothing thrown. Gives `ready()`.
boost::asio::awaitable<bool> wait_until(Notify& signal, const std::function<bool()>& ready,
                                        const std::vector<CancelToken>& stop,
                                        std::chrono::steady_clock::time_point deadline);

// What `op` threw, as its text for a log line, or none. A catch block cannot
// await, so callers that must await after a failure take the text first.
inline boost::asio::awaitable<std::optional<std::string>> failure_of(boost::asio::awaitable<void> op) {
    try {
        co_await std::move(op);
    } catch (const std::exception& e) {
        co_return loggable(e);
    }
    co_return std::nullopt;
}

}  // namespace velmora
