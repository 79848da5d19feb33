// An operation raced against a cancel token with one spawned task.
//
// Racing `token.wait() || op` spawns both branches and a strand to hold
// them, and subscribes a waiter of its own; on a model call answered at once
// that is a large share of the call. Here only `op` is spawned: the cancel
// and the end of `op` each wake the caller through one channel.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/caught.hpp"
#include "base/sync.hpp"
#include "core/channel_put.hpp"
#include "core/race.hpp"

namespace velmora {

// What `until_cancelled` gives for an `op` of type `T`: its value, or an empty
// mark for one that gives none.
template <class T>
using UntilValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// `op`'s value, or none when `token` was cancelled by the time `op` ended
// (`op` is then stopped and awaited to its end; what it gave or threw is
// dropped). A cancel before the call starts nothing. `op` runs on a strand,
// the caller's when it is on one; the stop is emitted there, and only while
// `op` has not ended, so it never meets the end of `op` on another thread.
// A cancel of the awaiting task stops `op` too, awaits its end and throws as
// the wait did.
template <class T>
boost::asio::awaitable<std::optional<UntilValue<T>>> until_cancelled(CancelToken token, boost::asio::awaitable<T> op) {
    namespace asio = boost::asio;
    if (token.is_cancelled()) co_return std::nullopt;
    const auto ex = co_await asio::this_coro::executor;
    const asio::any_io_executor strand = race_ops::is_strand(ex) ? ex : asio::any_io_executor(asio::make_strand(ex));
    struct Shared {
        std::atomic<bool> done{false};  // written on the strand
        Caught<T> result;
        asio::cancellation_signal stop;
    };
    auto shared = std::make_shared<Shared>();
    // Room for both wakes, so neither is lost.
    auto wake = std::make_shared<Notify::Wake>(ex, 2);
    auto hook = token.subscribe(wake);
    const auto stop = [strand, shared] {
        asio::post(strand, [shared] {
            if (!shared->done.load(std::memory_order_acquire)) shared->stop.emit(asio::cancellation_type::terminal);
        });
    };
    asio::co_spawn(strand, caught(std::move(op)),
                   asio::bind_cancellation_slot(shared->stop.slot(), [shared, wake](std::exception_ptr e, Caught<T> got) {
                       shared->result = std::move(got);
                       if (e) shared->result.error = e;
                       shared->done.store(true, std::memory_order_release);
                       channel_put(*wake, boost::system::error_code{});
                   }));
    bool stopped = false;
    while (!shared->done.load(std::memory_order_acquire)) {
        if (!stopped && token.is_cancelled()) {
            stop();
            stopped = true;
        }
        auto [ec] = co_await wake->async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) {
            if (!stopped) stop();
            // `op` may use what the caller owns: it ends before the caller unwinds.
            co_await asio::this_coro::reset_cancellation_state();
            while (!shared->done.load(std::memory_order_acquire)) {
                co_await wake->async_receive(asio::as_tuple(asio::use_awaitable));
            }
            throw boost::system::system_error(ec);
        }
    }
    if (token.is_cancelled()) co_return std::nullopt;
    if constexpr (std::is_void_v<T>) {
        std::move(shared->result).take();
        co_return std::monostate{};
    } else {
        co_return std::move(shared->result).take();
    }
}

}  // namespace velmora
