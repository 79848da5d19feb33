/*
 * Passes ownership straight from the holder to the oldest waiter: locked_ stays true across the
 * handover, so a newcomer cannot take the lock in between. lock() queues a Waiter and suspends on
 * its channel, and release() marks the front waiter granted and sends into that channel. mutex_
 * guards the flag, the queue and the granted marks, and is not held while a task is suspended.
 */
#include "base/async_mutex.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace velmora {

struct AsyncMutex::Waiter {
    // Room for one message: release() may send before the waiter has begun to receive, and the
    // buffered send is not lost.
    template <class Ex>
    explicit Waiter(Ex ex) : handover(ex, 1) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> handover;
    bool granted = false;  // ownership passed to this waiter (under mutex_)
};

bool AsyncMutex::try_lock(Guard& out) {
    std::lock_guard g(mutex_);
    if (locked_) return false;
    locked_ = true;
    out = Guard(this);
    return true;
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<Waiter> waiter;
    {
        std::lock_guard g(mutex_);
        if (locked_) {
            waiter = std::make_shared<Waiter>(ex);
            waiters_.push_back(waiter);
        } else {
            locked_ = true;
        }
    }
    if (!waiter) co_return Guard(this);
    // Runs when the wait ends, or when the waiting task is destroyed: a lock
    // handed to a waiter that is gone is passed on.
    struct Leave {
        AsyncMutex* self;
        std::shared_ptr<Waiter> waiter;
        bool done = false;
        ~Leave() {
            if (done) return;
            bool pass_on = false;
            {
                std::lock_guard g(self->mutex_);
                if (waiter->granted) {
                    pass_on = true;
                } else {
                    // Still queued, so it is taken out; otherwise release() could later hand the
                    // lock to a task that is gone.
                    std::erase(self->waiters_, waiter);
                }
            }
            // Called after the scope above has ended, because release() locks mutex_ itself and
            // std::mutex is not recursive.
            if (pass_on) self->release();
        }
    } leave{this, waiter};
    co_await waiter->handover.async_receive(asio::use_awaitable);
    // From here the Guard owns the lock; without this mark Leave would release it a second time.
    leave.done = true;
    co_return Guard(this);
}

void AsyncMutex::release() {
    std::lock_guard g(mutex_);
    if (waiters_.empty()) {
        locked_ = false;
        return;
    }
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    next->granted = true;
    next->handover.try_send(boost::system::error_code{});
}

}  // namespace velmora
