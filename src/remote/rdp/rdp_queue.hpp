// The queues between the reader task, the decode and encode threads and the
// viewer: bounded or not, with an end for each side. A side's end closes
// when its last handle is dropped, which the other side sees.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace velmora::rdp {

enum class Offer { Queued, Full, Closed };

template <class T>
class WorkQueue {
public:
    explicit WorkQueue(std::size_t capacity) : capacity_(capacity) {}  // 0: unbounded

    // Takes `item` only when it was queued.
    Offer offer(T& item) {
        std::function<void()> hook;
        {
            std::lock_guard g(mutex_);
            if (receiver_gone_) return Offer::Closed;
            if (capacity_ && items_.size() >= capacity_) return Offer::Full;
            items_.push_back(std::move(item));
            hook = on_item_;
        }
        readable_.notify_one();
        if (hook) hook();
        return Offer::Queued;
    }
    // Blocks the calling thread while full; false when the receiver is gone.
    bool send_wait(T item) {
        std::function<void()> hook;
        {
            std::unique_lock g(mutex_);
            writable_.wait(g, [&] { return receiver_gone_ || !capacity_ || items_.size() < capacity_; });
            if (receiver_gone_) return false;
            items_.push_back(std::move(item));
            hook = on_item_;
        }
        readable_.notify_one();
        if (hook) hook();
        return true;
    }

    struct Received {
        std::optional<T> item;
        bool closed = false;  // no item and every sender is gone
    };
    // Waits up to `limit` for an item; queued items are still handed out
    // after the senders have gone.
    Received receive_for(std::chrono::steady_clock::duration limit) {
        Received out;
        std::function<void()> hook;
        {
            std::unique_lock g(mutex_);
            readable_.wait_for(g, limit, [&] { return !items_.empty() || senders_ == 0; });
            if (items_.empty()) {
                out.closed = senders_ == 0;
                return out;
            }
            out.item.emplace(std::move(items_.front()));
            items_.pop_front();
            hook = on_room_;
        }
        writable_.notify_one();
        if (hook) hook();
        return out;
    }
    Received try_receive() { return receive_for(std::chrono::steady_clock::duration::zero()); }

    std::size_t size() const {
        std::lock_guard g(mutex_);
        return items_.size();
    }
    std::size_t capacity() const { return capacity_; }
    bool receiver_closed() const {
        std::lock_guard g(mutex_);
        return receiver_gone_;
    }
    // Called without the lock after an item was queued / taken; for waiters
    // that cannot block a thread (the reader task, the dispatch task).
    void set_hooks(std::function<void()> on_item, std::function<void()> on_room) {
        std::lock_guard g(mutex_);
        on_item_ = std::move(on_item);
        on_room_ = std::move(on_room);
    }

    void add_sender() {
        std::lock_guard g(mutex_);
        ++senders_;
    }
    void drop_sender() {
        std::function<void()> hook;
        {
            std::lock_guard g(mutex_);
            if (--senders_ != 0) return;
            hook = on_item_;
        }
        readable_.notify_all();
        if (hook) hook();
    }
    // Drops what is queued: nobody will take it.
    void close_receiver() {
        std::function<void()> hook;
        std::deque<T> dropped;
        {
            std::lock_guard g(mutex_);
            receiver_gone_ = true;
            dropped.swap(items_);
            hook = on_room_;
        }
        writable_.notify_all();
        if (hook) hook();
    }

private:
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable readable_, writable_;
    std::deque<T> items_;
    std::size_t senders_ = 0;
    bool receiver_gone_ = false;
    std::function<void()> on_item_, on_room_;
};

// A sending end; copies share one place among the senders.
template <class T>
class QueueSender {
public:
    QueueSender() = default;
    explicit QueueSender(std::shared_ptr<WorkQueue<T>> q) : token_(std::make_shared<Token>(std::move(q))) {}

    explicit operator bool() const { return token_ != nullptr; }
    WorkQueue<T>& queue() const { return *token_->queue; }
    Offer offer(T& item) const { return token_->queue->offer(item); }
    bool send_wait(T item) const { return token_->queue->send_wait(std::move(item)); }
    void reset() { token_.reset(); }

private:
    struct Token {
        explicit Token(std::shared_ptr<WorkQueue<T>> q) : queue(std::move(q)) { queue->add_sender(); }
        ~Token() { queue->drop_sender(); }
        std::shared_ptr<WorkQueue<T>> queue;
    };
    std::shared_ptr<Token> token_;
};

// The one receiving end; dropping it closes the queue for the senders.
template <class T>
class QueueReceiver {
public:
    QueueReceiver() = default;
    explicit QueueReceiver(std::shared_ptr<WorkQueue<T>> q) : queue_(std::move(q)) {}
    QueueReceiver(QueueReceiver&&) noexcept = default;
    QueueReceiver& operator=(QueueReceiver&& o) noexcept {
        if (this != &o) {
            close();
            queue_ = std::move(o.queue_);
        }
        return *this;
    }
    ~QueueReceiver() { close(); }

    explicit operator bool() const { return queue_ != nullptr; }
    WorkQueue<T>& queue() const { return *queue_; }
    typename WorkQueue<T>::Received receive_for(std::chrono::steady_clock::duration limit) const {
        return queue_->receive_for(limit);
    }
    void close() {
        if (queue_) std::exchange(queue_, nullptr)->close_receiver();
    }

private:
    std::shared_ptr<WorkQueue<T>> queue_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(std::size_t capacity) {
    auto q = std::make_shared<WorkQueue<T>>(capacity);
    return {QueueSender<T>(q), QueueReceiver<T>(q)};
}

}  // namespace velmora::rdp
