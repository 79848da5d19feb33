// Cooperative cancellation of one long operation: the owner cancels the
// session; workers test it or wait on it through a CancelNotify view.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/channel_put.hpp"
#include "core/error.hpp"

namespace velmora {

// The payload of the error a cancelled operation ends with.
struct Cancelled {};

// A new error holding `Cancelled`; its text is "cancelled".
Error cancelled();
// Whether the error holds `Cancelled`, also under added context.
bool is_cancelled(const std::exception& e);

class CancelNotify;

class CancelSession {
public:
    static std::shared_ptr<CancelSession> create() { return std::make_shared<CancelSession>(); }

    // Sets the flag (final), then wakes every waiter; may run on any thread, any number of times.
    void cancel();
    bool is_cancelled() const noexcept { return flag_.load(); }
    CancelNotify notify() const noexcept;

private:
    friend class CancelNotify;
    struct Waiter {
        std::uint64_t id;
        std::function<void()> wake;
    };
    // Registers `wake` unless the session is cancelled already (then 0).
    std::uint64_t add_waiter(std::function<void()> wake) const;
    void remove_waiter(std::uint64_t id) const noexcept;

    std::atomic<bool> flag_{false};
    mutable std::mutex mutex_;
    mutable std::vector<Waiter> waiters_;
    mutable std::uint64_t next_id_ = 1;
};

// A non-owning view of one session; it must not outlive the session.
class CancelNotify {
public:
    explicit CancelNotify(const CancelSession& source) noexcept : source_(&source) {}
    bool is_cancelled() const noexcept { return source_->is_cancelled(); }

    // Runs `wake` once the session is cancelled, unless the guard ended first;
    // an empty guard when the session is cancelled already.
    class Registration {
    public:
        Registration(const CancelSession* source, std::uint64_t id) noexcept : source_(source), id_(id) {}
        Registration(Registration&& o) noexcept : source_(o.source_), id_(std::exchange(o.id_, 0)) {}
        Registration& operator=(Registration&&) = delete;
        ~Registration() {
            if (id_) source_->remove_waiter(id_);
        }
        explicit operator bool() const noexcept { return id_ != 0; }

    private:
        const CancelSession* source_;
        std::uint64_t id_;
    };
    Registration on_cancel(std::function<void()> wake) const {
        return Registration(source_, source_->add_waiter(std::move(wake)));
    }

private:
    const CancelSession* source_;
};

inline CancelNotify CancelSession::notify() const noexcept { return CancelNotify(*this); }

namespace detail {
template <class T>
struct RaceResult {
    std::exception_ptr error;
    std::optional<T> value;
    boost::asio::cancellation_signal signal;
};
template <>
struct RaceResult<void> {
    std::exception_ptr error;
    boost::asio::cancellation_signal signal;
};
}  // namespace detail

// Runs the operation that `start` starts, unless the view is cancelled first.
// A session already cancelled never starts it; a cancellation while it runs
// ends the wait at once (the operation is told to stop and no longer awaited);
// when both are ready together, cancellation wins. Without a view the
// operation's own result is returned.
template <class Start>
auto await_with_cancel(std::optional<CancelNotify> view, Start start) -> decltype(start()) {
    using Awaitable = decltype(start());
    using T = typename Awaitable::value_type;
    if (!view) co_return co_await start();
    if (view->is_cancelled()) throw cancelled();

    namespace asio = boost::asio;
    using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    auto ex = co_await asio::this_coro::executor;
    auto wake = std::make_shared<Channel>(ex, 2);
    auto registration = view->on_cancel([wake] { channel_wake(*wake); });
    if (!registration) throw cancelled();

    auto result = std::make_shared<detail::RaceResult<T>>();
    auto strand = asio::make_strand(ex);
    asio::co_spawn(strand, start(),
                   asio::bind_cancellation_slot(result->signal.slot(), [result, wake](std::exception_ptr e, auto&&... v) {
                       result->error = e;
                       if constexpr (sizeof...(v) > 0) {
                           if (!e) result->value.emplace(std::forward<decltype(v)>(v)...);
                       }
                       channel_wake(*wake);
                   }));
    co_await wake->async_receive(asio::use_awaitable);
    // The notification is looked at before the operation.
    if (view->is_cancelled()) {
        asio::post(strand, [result] { result->signal.emit(asio::cancellation_type::terminal); });
        throw cancelled();
    }
    if (result->error) std::rethrow_exception(result->error);
    if constexpr (!std::is_void_v<T>) co_return std::move(*result->value);
}

}  // namespace velmora
