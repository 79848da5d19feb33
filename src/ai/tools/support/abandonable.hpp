// Work that the awaiting coroutine may walk away from: a race that a cancel
// wins must not wait for a download or a request to end on its own. The work
// keeps its state alive by itself and its result is dropped when nobody waits.
// Include only from .cpp files.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/runtime.hpp"
#include "base/sync.hpp"

namespace velmora::abandonable {

template <class T>
struct Slot {
    std::atomic<bool> abort{false};
    CancelToken done;
    std::optional<T> value;
    std::exception_ptr error;
};

template <class T>
struct AbortOnLeave {
    Slot<T>* slot;
    ~AbortOnLeave() { slot->abort.store(true); }
};

// Runs `job(abort)` on the blocking pool; once the awaiting coroutine leaves
// (done, cancelled or destroyed), `abort` reads true for the job to stop at
// its next check.
template <class T, class Job>
boost::asio::awaitable<T> run(Job job) {
    auto slot = std::make_shared<Slot<T>>();
    AbortOnLeave<T> leave{slot.get()};
    runtime::post_blocking([slot, job = std::move(job)]() mutable {
        try {
            slot->value.emplace(job(slot->abort));
        } catch (...) {
            slot->error = std::current_exception();
        }
        slot->done.cancel();
    });
    co_await slot->done.wait();
    if (slot->error) std::rethrow_exception(slot->error);
    co_return std::move(*slot->value);
}

template <class T>
boost::asio::awaitable<void> fill(std::shared_ptr<Slot<T>> slot, boost::asio::awaitable<T> op) {
    try {
        slot->value.emplace(co_await std::move(op));
    } catch (...) {
        slot->error = std::current_exception();
    }
    slot->done.cancel();
}

// Runs `op` as a task of its own; the awaiting coroutine can be cancelled at
// once, the task then ends alone and its result is dropped.
template <class T>
boost::asio::awaitable<T> detach(boost::asio::awaitable<T> op) {
    auto slot = std::make_shared<Slot<T>>();
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(ex, fill<T>(slot, std::move(op)), boost::asio::detached);
    co_await slot->done.wait();
    if (slot->error) std::rethrow_exception(slot->error);
    co_return std::move(*slot->value);
}

}  // namespace velmora::abandonable
