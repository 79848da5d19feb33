#include "core/when_all.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <mutex>

#include "core/channel_put.hpp"
#include "core/race.hpp"

namespace velmora {

namespace asio = boost::asio;

namespace {

struct State {
    State(const asio::any_io_executor& ex, std::size_t n, bool stop) : left(n), stop_at_error(stop), signals(n), done(ex, 1) {}

    // Emitted outside the lock: a task's cancel handler may complete inline.
    void cancel_all(std::size_t except) {
        for (std::size_t i = 0; i < signals.size(); ++i)
            if (i != except) signals[i].emit(asio::cancellation_type::all);
    }

    std::mutex mutex;
    std::size_t left;
    const bool stop_at_error;
    bool stopping = false;
    std::vector<std::exception_ptr> errors;
    std::vector<asio::cancellation_signal> signals;
    asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
};

}  // namespace

asio::awaitable<std::vector<std::exception_ptr>> when_all(std::vector<WhenAllTask> tasks, bool stop_at_error) {
    if (tasks.empty()) co_return std::vector<std::exception_ptr>{};
    auto state = std::make_shared<State>(co_await asio::this_coro::executor, tasks.size(), stop_at_error);
    const std::size_t n = tasks.size();
    for (std::size_t i = 0; i < n; ++i) {
        auto handler = [state, i](std::exception_ptr failure) {
            bool cancel = false;
            bool last = false;
            {
                std::lock_guard lock(state->mutex);
                if (failure) {
                    state->errors.push_back(failure);
                    if (state->stop_at_error && !state->stopping) cancel = state->stopping = true;
                }
                last = --state->left == 0;
            }
            if (cancel) state->cancel_all(i);
            // The caller's wait may have been given up and taken again.
            if (last) channel_put(state->done, boost::system::error_code{});
        };
        asio::co_spawn(tasks[i].executor, std::move(tasks[i].op),
                       asio::bind_cancellation_slot(state->signals[i].slot(), std::move(handler)));
    }
    auto [ec] = co_await state->done.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) {
        // The caller was cancelled: so is every task, and all are awaited.
        {
            std::lock_guard lock(state->mutex);
            state->stopping = true;
        }
        state->cancel_all(n);
        co_await asio::this_coro::reset_cancellation_state();
        co_await state->done.async_receive(asio::as_tuple(asio::use_awaitable));
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    std::lock_guard lock(state->mutex);
    co_return std::move(state->errors);
}

asio::awaitable<std::vector<std::exception_ptr>> when_all_on_one_strand(std::vector<asio::awaitable<void>> ops,
                                                                        bool stop_at_error) {
    const auto ex = co_await asio::this_coro::executor;
    const bool on_strand = race_ops::is_strand(ex);
    const asio::any_io_executor strand = on_strand ? ex : asio::any_io_executor(asio::make_strand(ex));
    std::vector<WhenAllTask> tasks;
    tasks.reserve(ops.size());
    for (auto& op : ops) tasks.push_back({strand, std::move(op)});
    if (on_strand) co_return co_await when_all(std::move(tasks), stop_at_error);
    co_return co_await asio::co_spawn(strand, when_all(std::move(tasks), stop_at_error), asio::use_awaitable);
}

}  // namespace velmora
