// Keeping a span current while an asynchronous operation runs. The current
// span lives on the thread, so it cannot simply stay entered across a
// co_await: other work runs on the thread meanwhile. `instrument` runs the
// operation on an executor that enters the span around every piece of work it
// runs, so the span is current whenever the operation (and what it awaits)
// resumes, and nowhere else.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

#include "kiln/core/telemetry/span.hpp"

namespace velmora::kiln_core::telemetry {

// An executor adapter: every function it runs runs with `span` entered.
template <class Inner>
class SpanExecutor {
public:
    SpanExecutor(Inner inner, Span span) noexcept : inner_(std::move(inner)), span_(std::move(span)) {}

    template <class Property>
        requires boost::asio::can_query<const Inner&, Property>::value
    decltype(auto) query(const Property& p) const
        noexcept(boost::asio::is_nothrow_query<const Inner&, Property>::value) {
        return boost::asio::query(inner_, p);
    }

    template <class Property>
        requires boost::asio::can_require<const Inner&, Property>::value
    auto require(const Property& p) const {
        using Next = std::decay_t<decltype(boost::asio::require(inner_, p))>;
        return SpanExecutor<Next>(boost::asio::require(inner_, p), span_);
    }

    template <class Property>
        requires boost::asio::can_prefer<const Inner&, Property>::value
    auto prefer(const Property& p) const {
        using Next = std::decay_t<decltype(boost::asio::prefer(inner_, p))>;
        return SpanExecutor<Next>(boost::asio::prefer(inner_, p), span_);
    }

    template <class Function>
    void execute(Function&& f) const {
        inner_.execute([span = span_, f = std::forward<Function>(f)]() mutable {
            Span::Entered entered(span);
            std::move(f)();
        });
    }

    friend bool operator==(const SpanExecutor& a, const SpanExecutor& b) noexcept {
        return a.inner_ == b.inner_ && a.span_.same_as(b.span_);
    }
    friend bool operator!=(const SpanExecutor& a, const SpanExecutor& b) noexcept { return !(a == b); }

private:
    Inner inner_;
    Span span_;
};

// Awaits `op` with `span` current whenever it runs. A disabled span changes
// nothing and costs nothing.
template <class T>
boost::asio::awaitable<T> instrument(Span span, boost::asio::awaitable<T> op) {
    namespace asio = boost::asio;
    if (!span.enabled()) co_return co_await std::move(op);
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    const SpanExecutor<asio::any_io_executor> inside(ex, std::move(span));
    // The awaiting side resumes through a post, outside the span's scope.
    const asio::any_io_executor back = asio::require(ex, asio::execution::blocking.never);
    auto token = asio::bind_executor(back, asio::use_awaitable);
    auto started = asio::co_spawn(inside, std::move(op), std::move(token));
    co_return co_await std::move(started);
}

}  // namespace velmora::kiln_core::telemetry
