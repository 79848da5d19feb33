#include "base/keyed_lock.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <mutex>
#include <unordered_map>

namespace velmora {

namespace {

// One key's lock. Waiters are let in in arrival order, each resumed on its
// own executor, so the lock works on any io_context and any strand.
class KeyLock {
public:
    boost::asio::awaitable<void> acquire() {
        return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
            [this](auto handler) {
                Waiter w{boost::asio::get_associated_executor(handler), std::move(handler)};
                std::unique_lock lock(mutex_);
                if (held_) {
                    waiters_.push_back(std::move(w));
                    return;
                }
                held_ = true;
                lock.unlock();
                resume(std::move(w));
            },
            boost::asio::use_awaitable);
    }

    void release() {
        std::unique_lock lock(mutex_);
        if (waiters_.empty()) {
            held_ = false;
            return;
        }
        auto next = std::move(waiters_.front());
        waiters_.pop_front();
        lock.unlock();
        resume(std::move(next));
    }

private:
    struct Waiter {
        boost::asio::any_io_executor executor;
        boost::asio::any_completion_handler<void()> handler;
    };
    static void resume(Waiter w) {
        boost::asio::post(w.executor, [h = std::move(w.handler)]() mutable { std::move(h)(); });
    }

    std::mutex mutex_;
    bool held_ = false;
    std::deque<Waiter> waiters_;
};

}  // namespace

// A key's entry lives while someone holds or waits for its lock, so keys
// used once (a chat, a request, a file) do not pile up over the process.
struct KeyedLocks::Map {
    struct Entry {
        std::shared_ptr<KeyLock> lock;
        std::size_t users = 0;
    };
    std::mutex mutex;
    std::unordered_map<std::string, Entry> locks;

    std::shared_ptr<KeyLock> enter(const std::string& key) {
        std::lock_guard g(mutex);
        auto& e = locks[key];
        if (!e.lock) e.lock = std::make_shared<KeyLock>();
        ++e.users;
        return e.lock;
    }
    void leave(const std::string& key) {
        std::lock_guard g(mutex);
        auto it = locks.find(key);
        if (it != locks.end() && --it->second.users == 0) locks.erase(it);
    }
};

KeyedLocks::KeyedLocks() : map_(std::make_shared<Map>()) {}

boost::asio::awaitable<KeyedLocks::Guard> KeyedLocks::lock(std::string key) const {
    // The map is locked only for the look-up, never while waiting. The entry
    // is left when the wait ends without the lock or the guard goes.
    auto lock = map_->enter(key);
    std::shared_ptr<void> entered(nullptr, [map = map_, key](void*) { map->leave(key); });
    co_await lock->acquire();
    co_return Guard(lock.get(), [lock, entered = std::move(entered)](void*) mutable {
        lock->release();
        entered.reset();
    });
}

std::size_t KeyedLocks::size() const {
    std::lock_guard g(map_->mutex);
    return map_->locks.size();
}

}  // namespace velmora
