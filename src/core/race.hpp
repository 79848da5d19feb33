// `a || b` and `a && b` of awaitables, with both branches on one strand.
//
// Asio's operators start both branches on the caller's executor. On the
// runtime's pool that is no strand, so the branches run on different
// threads: the one that ends first cancels the other from its own thread
// while the other may be ending on its own, and the two touch the loser's
// cancellation slot and the object it names at once (seen as a
// use-after-free of a waiter's channel). On one strand the two are ordered.
// A caller already on a strand keeps it, as asio's operators would.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmora::race_ops {

namespace detail {

inline bool is_strand(const boost::asio::any_io_executor& ex) {
    return ex.target<boost::asio::strand<boost::asio::io_context::executor_type>>() != nullptr ||
           ex.target<boost::asio::strand<boost::asio::any_io_executor>>() != nullptr;
}

// co_spawn hands a result back only through a default-constructed value.
template <typename R>
boost::asio::awaitable<std::optional<R>> as_optional(boost::asio::awaitable<R> op) {
    co_return std::optional<R>(co_await std::move(op));
}

template <typename R>
boost::asio::awaitable<R> on_one_strand(boost::asio::awaitable<R> op) {
    auto ex = co_await boost::asio::this_coro::executor;
    if (is_strand(ex)) co_return co_await std::move(op);
    auto strand = boost::asio::make_strand(ex);
    if constexpr (std::is_void_v<R> || std::is_default_constructible_v<R>) {
        co_return co_await boost::asio::co_spawn(strand, std::move(op), boost::asio::use_awaitable);
    } else {
        co_return std::move(*co_await boost::asio::co_spawn(strand, as_optional(std::move(op)), boost::asio::use_awaitable));
    }
}

}  // namespace detail

// Whether `ex` is one of the strands the program makes.
using detail::is_strand;
// `op` on the caller's strand, or on a new one when the caller has none.
using detail::on_one_strand;

// A timer's wait as a branch of a race: true when it expired, false when it
// was cancelled. A cancelled `use_awaitable` wait throws, and the timer of
// every race that the other branch wins is cancelled: each would unwind.
template <typename Timer>
boost::asio::awaitable<bool> expiry(Timer& timer) {
    auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return !ec;
}

// What a race with an `expiry` branch throws when that branch ended cut short:
// the caller was cancelled, and asio's operators throw this when every branch
// of a race failed.
[[noreturn]] inline void throw_cancelled_race() {
    throw boost::asio::multiple_exceptions(
        std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted)));
}

template <typename T, typename U>
auto operator||(boost::asio::awaitable<T> a, boost::asio::awaitable<U> b) {
    return detail::on_one_strand(boost::asio::experimental::awaitable_operators::operator||(std::move(a), std::move(b)));
}

template <typename T, typename U>
auto operator&&(boost::asio::awaitable<T> a, boost::asio::awaitable<U> b) {
    return detail::on_one_strand(boost::asio::experimental::awaitable_operators::operator&&(std::move(a), std::move(b)));
}

}  // namespace velmora::race_ops
