#include "collect/job/interval_runner.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "base/runtime.hpp"

namespace velmora {

namespace asio = boost::asio;

namespace {
// Collection slots: a slot is held by sending into the channel and given
// back by receiving. A free slot is taken without suspending (no hand-off to
// another worker); a full channel serves waiting senders in the order they
// came, each handed the slot given back.
using Slots = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct Task {
    asio::strand<asio::io_context::executor_type> strand;
    asio::cancellation_signal signal;
    std::atomic<bool> cancelled{false};
    explicit Task(asio::io_context& io) : strand(asio::make_strand(io)) {}
};
}  // namespace

struct IntervalRunner::State {
    explicit State(std::size_t n) : parallelism(n), slots(runtime::io(), n) {}
    std::size_t parallelism;
    Slots slots;
    mutable std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<Task>> tasks;
    std::uint64_t next_id = 0;
    std::atomic<std::size_t> live{0};  // tasks whose coroutine has not ended
};

IntervalRunner::IntervalRunner(std::size_t parallelism)
    : state_(std::make_shared<State>(parallelism == 0 ? 1 : parallelism)) {}

IntervalRunner::~IntervalRunner() {
    std::vector<std::string> ids;
    {
        std::lock_guard lock(state_->mutex);
        for (const auto& [id, t] : state_->tasks) ids.push_back(id);
    }
    for (const auto& id : ids) cancel(id);
}

namespace {

asio::awaitable<void> task_loop(std::shared_ptr<IntervalRunner::State> state, std::shared_ptr<Task> task,
                                std::chrono::milliseconds interval, IntervalRunner::Action action);

}  // namespace

std::string IntervalRunner::add(std::chrono::milliseconds interval, Action action) {
    auto task = std::make_shared<Task>(runtime::io());
    std::string id;
    {
        std::lock_guard lock(state_->mutex);
        id = "task-" + std::to_string(++state_->next_id);
        state_->tasks.emplace(id, task);
    }
    auto state = state_;
    ++state->live;
    asio::post(task->strand, [state, task, interval, action = std::move(action), id]() mutable {
        // The completion handler holds the task: the spawned coroutine's own
        // cancellation state lives in the signal's slot and is used until the
        // coroutine has fully ended, after the loop's frame (and its hold on
        // the task) is gone.
        asio::co_spawn(task->strand, task_loop(state, task, interval, std::move(action)),
                       asio::bind_cancellation_slot(task->signal.slot(), [state, task, id](std::exception_ptr) {
                           {
                               std::lock_guard lock(state->mutex);
                               state->tasks.erase(id);
                           }
                           --state->live;
                       }));
    });
    return id;
}

bool IntervalRunner::cancel(const std::string& id) {
    std::shared_ptr<Task> task;
    {
        std::lock_guard lock(state_->mutex);
        auto it = state_->tasks.find(id);
        if (it == state_->tasks.end()) return false;
        task = it->second;
        state_->tasks.erase(it);
    }
    task->cancelled = true;
    asio::post(task->strand, [task] { task->signal.emit(asio::cancellation_type::terminal); });
    return true;
}

std::size_t IntervalRunner::task_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->tasks.size();
}

std::size_t IntervalRunner::parallelism() const { return state_->parallelism; }

std::size_t IntervalRunner::live_count() const { return state_->live.load(); }

asio::awaitable<bool> IntervalRunner::wait_ended(std::chrono::milliseconds limit) const {
    auto state = state_;
    const auto until = std::chrono::steady_clock::now() + limit;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (state->live.load() > 0) {
        if (std::chrono::steady_clock::now() >= until) co_return false;
        timer.expires_after(std::chrono::milliseconds(1));
        co_await timer.async_wait(asio::use_awaitable);
    }
    co_return true;
}

namespace {

asio::awaitable<void> task_loop(std::shared_ptr<IntervalRunner::State> state, std::shared_ptr<Task> task,
                                std::chrono::milliseconds interval, IntervalRunner::Action action) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    struct Release {
        Slots& slots;
        ~Release() { slots.try_receive([](boost::system::error_code) {}); }
    };
    while (!task->cancelled) {
        {
            if (!state->slots.try_send(boost::system::error_code{}))
                co_await state->slots.async_send(boost::system::error_code{}, asio::use_awaitable);
            Release release{state->slots};
            if (task->cancelled) break;  // cancelled as its slot came
            try {
                co_await action();
            } catch (const boost::system::system_error& e) {
                if (e.code() == asio::error::operation_aborted || task->cancelled) throw;
            } catch (...) {
                // A failing run never ends the task's schedule.
            }
        }
        if (task->cancelled) break;
        timer.expires_after(interval);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

}  // namespace

}  // namespace velmora
