#pragma once
// Awaits a coroutine run on another executor (usually a strand), with the
// awaiting coroutine's cancellation carried over to it.
//
// `co_await co_spawn(ex, op, use_awaitable)` does the same, but when the
// awaiting side is cancelled the library queues an emit onto `ex` that points
// into the awaiting coroutine's own slot; if that coroutine resumes and moves
// on (or ends) before the queued emit runs, the emit calls through freed
// memory. Here the queued emit holds the signal it fires.

#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmora {

namespace detail {
template <class T>
struct RunOnSignature {
    using type = void(std::exception_ptr, T);
};
template <>
struct RunOnSignature<void> {
    using type = void(std::exception_ptr);
};
}  // namespace detail

template <class T, class Executor>
boost::asio::awaitable<T> run_on(Executor ex, boost::asio::awaitable<T> op) {
    namespace asio = boost::asio;
    using Signature = typename detail::RunOnSignature<T>::type;
    auto init = [ex, op = std::move(op)](auto handler) mutable {
        auto signal = std::make_shared<asio::cancellation_signal>();
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
            slot.assign([signal, ex](asio::cancellation_type type) {
                asio::post(ex, [signal, type] { signal->emit(type); });
            });
        }
        auto back = asio::get_associated_executor(handler);
        asio::co_spawn(ex, std::move(op),
                       asio::bind_cancellation_slot(
                           signal->slot(), [signal, back, handler = std::move(handler)](std::exception_ptr e,
                                                                                       auto&&... value) mutable {
                               asio::dispatch(back, [handler = std::move(handler), e,
                                                     ... value = std::forward<decltype(value)>(value)]() mutable {
                                   std::move(handler)(e, std::move(value)...);
                               });
                           }));
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, Signature>(std::move(init),
                                                                                     asio::use_awaitable);
}

}  // namespace velmora
