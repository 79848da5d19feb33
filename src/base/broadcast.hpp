// A broadcast channel: every receiver sees each value sent after it
// subscribed. A receiver keeps at most `capacity` unread values; when it falls
// further behind it loses the oldest and is told how many on its next receive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/sync.hpp"

namespace velmora {

struct BroadcastLagged {
    std::uint64_t missed = 0;
};
struct BroadcastClosed {};

template <class T>
using Received = std::variant<T, BroadcastLagged, BroadcastClosed>;

template <class T>
class Broadcast {
    struct Slot {
        std::deque<T> queue;
        std::uint64_t missed = 0;
        Notify wake;
    };
    struct State {
        std::mutex mutex;
        std::size_t capacity;
        bool closed = false;
        std::vector<std::weak_ptr<Slot>> slots;
    };

public:
    class Receiver {
    public:
        // The next value, a lag report, or closed once the sender is gone and
        // every held value has been received.
        boost::asio::awaitable<Received<T>> recv() {
            for (;;) {
                auto waiter = slot_->wake.subscribe();
                if (auto got = try_recv()) co_return std::move(*got);
                co_await waiter.wait();
            }
        }

        // What recv would give at once, or nothing when it would wait.
        std::optional<Received<T>> try_recv() {
            std::lock_guard g(state_->mutex);
            if (slot_->missed) return Received<T>(BroadcastLagged{std::exchange(slot_->missed, 0)});
            if (!slot_->queue.empty()) {
                T v = std::move(slot_->queue.front());
                slot_->queue.pop_front();
                return Received<T>(std::move(v));
            }
            if (state_->closed) return Received<T>(BroadcastClosed{});
            return std::nullopt;
        }

    private:
        friend class Broadcast;
        Receiver(std::shared_ptr<State> state, std::shared_ptr<Slot> slot)
            : state_(std::move(state)), slot_(std::move(slot)) {}
        std::shared_ptr<State> state_;
        std::shared_ptr<Slot> slot_;
    };

    explicit Broadcast(std::size_t capacity) : state_(std::make_shared<State>()) { state_->capacity = capacity; }
    Broadcast(const Broadcast&) = delete;
    Broadcast& operator=(const Broadcast&) = delete;
    ~Broadcast() {
        std::vector<std::shared_ptr<Slot>> live;
        {
            std::lock_guard g(state_->mutex);
            state_->closed = true;
            live = alive();
        }
        for (auto& s : live) s->wake.notify_all();
    }

    Receiver subscribe() {
        auto slot = std::make_shared<Slot>();
        std::lock_guard g(state_->mutex);
        state_->slots.push_back(slot);
        return Receiver(state_, std::move(slot));
    }

    // Never waits. Returns the number of receivers the value reached.
    std::size_t send(const T& value) {
        std::vector<std::shared_ptr<Slot>> live;
        {
            std::lock_guard g(state_->mutex);
            live = alive();
            for (auto& s : live) {
                if (s->queue.size() >= state_->capacity) {
                    s->queue.pop_front();
                    ++s->missed;
                }
                s->queue.push_back(value);
            }
        }
        for (auto& s : live) s->wake.notify_all();
        return live.size();
    }

private:
    // Live receivers; dropped ones leave the list. Called under the mutex.
    std::vector<std::shared_ptr<Slot>> alive() {
        std::vector<std::shared_ptr<Slot>> out;
        std::erase_if(state_->slots, [&](const std::weak_ptr<Slot>& w) {
            auto s = w.lock();
            if (!s) return true;
            out.push_back(std::move(s));
            return false;
        });
        return out;
    }

    std::shared_ptr<State> state_;
};

}  // namespace velmora
