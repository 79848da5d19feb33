#include "base/keyed_lock.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <mutex>

#include "base/dao/sharded_map.hpp"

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

struct KeyedLocks::Map {
    dao::ShardedMap<std::shared_ptr<KeyLock>> locks;
};

KeyedLocks::KeyedLocks() : map_(std::make_shared<Map>()) {}

boost::asio::awaitable<KeyedLocks::Guard> KeyedLocks::lock(std::string key) const {
    // The map's shard is locked only for the look-up, never while waiting.
    auto lock = map_->locks.get_or_insert(key, [] { return std::make_shared<KeyLock>(); });
    co_await lock->acquire();
    co_return Guard(lock.get(), [lock](void*) { lock->release(); });
}

std::size_t KeyedLocks::size() const { return map_->locks.size(); }

}  // namespace velmora
