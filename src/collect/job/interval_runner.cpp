#include "collect/job/interval_runner.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "base/runtime.hpp"

namespace velmora {

namespace asio = boost::asio;

namespace {
// Collection slots: a counting semaphore whose limit may change while slots
// are held. A free slot is taken without suspending when nobody waits;
// otherwise waiters are served in the order they came, each woken on its own
// executor when a slot is handed to it.
class Slots {
public:
    explicit Slots(std::size_t limit) : limit_(limit) {}

    asio::awaitable<void> acquire() {
        std::shared_ptr<Waiter> waiter;
        {
            std::lock_guard lock(mutex_);
            if (waiters_.empty() && used_ < limit_) {
                ++used_;
                co_return;
            }
        }
        waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
        {
            std::lock_guard lock(mutex_);
            if (waiters_.empty() && used_ < limit_) {
                ++used_;
                co_return;
            }
            waiters_.push_back(waiter);
        }
        boost::system::error_code ec;
        co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        std::lock_guard lock(mutex_);
        if (waiter->granted) co_return;
        // Cancelled while waiting: leave the queue without a slot.
        std::erase(waiters_, waiter);
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    void release() {
        std::lock_guard lock(mutex_);
        --used_;
        grant();
    }
    void set_limit(std::size_t limit) {
        std::lock_guard lock(mutex_);
        limit_ = limit;
        grant();
    }
    std::size_t limit() const {
        std::lock_guard lock(mutex_);
        return limit_;
    }
    std::size_t used() const {
        std::lock_guard lock(mutex_);
        return used_;
    }

private:
    struct Waiter {
        explicit Waiter(const asio::any_io_executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
        asio::steady_timer timer;
        bool granted = false;  // under the mutex
    };
    // Under the mutex. The wake-up runs on the waiter's executor, after its
    // wait has begun.
    void grant() {
        while (used_ < limit_ && !waiters_.empty()) {
            auto w = std::move(waiters_.front());
            waiters_.pop_front();
            w->granted = true;
            ++used_;
            asio::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
        }
    }

    mutable std::mutex mutex_;
    std::size_t limit_;
    std::size_t used_ = 0;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

struct Task {
    asio::strand<asio::io_context::executor_type> strand;
    asio::cancellation_signal signal;
    std::atomic<bool> cancelled{false};
    bool slow = false;  // the last run timed out; read and written by the task's loop only
    explicit Task(asio::io_context& io) : strand(asio::make_strand(io)) {}
};
}  // namespace

struct IntervalRunner::State {
    explicit State(std::size_t n) : slots(n), slow_slots(IntervalRunner::slow_parallelism_of(n)) {}
    Slots slots;
    Slots slow_slots;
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
                                std::chrono::milliseconds interval, IntervalRunner::TimedAction action);

}  // namespace

std::size_t IntervalRunner::slow_parallelism_of(std::size_t parallelism) {
    return std::max<std::size_t>(1, (parallelism + 4) / 5);
}

std::string IntervalRunner::add(std::chrono::milliseconds interval, PlainAction action) {
    return add(interval, Action([action = std::move(action)]() -> asio::awaitable<bool> {
                   co_await action();
                   co_return false;
               }));
}

std::string IntervalRunner::add(std::chrono::milliseconds interval, Action action) {
    return add(interval, TimedAction([action = std::move(action)]() -> asio::awaitable<RunEnd> {
                   const bool slow = co_await action();
                   co_return RunEnd{slow, std::nullopt};
               }));
}

std::string IntervalRunner::add(std::chrono::milliseconds interval, TimedAction action) {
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

std::size_t IntervalRunner::parallelism() const { return state_->slots.limit(); }

std::size_t IntervalRunner::slow_parallelism() const { return state_->slow_slots.limit(); }

void IntervalRunner::set_parallelism(std::size_t parallelism) {
    if (parallelism == 0) parallelism = 1;
    state_->slots.set_limit(parallelism);
    state_->slow_slots.set_limit(slow_parallelism_of(parallelism));
}

std::size_t IntervalRunner::running() const { return state_->slots.used() + state_->slow_slots.used(); }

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
                                std::chrono::milliseconds interval, IntervalRunner::TimedAction action) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    struct Release {
        Slots& slots;
        ~Release() { slots.release(); }
    };
    while (!task->cancelled) {
        std::optional<std::chrono::steady_clock::time_point> counted_from;
        {
            auto& slots = task->slow ? state->slow_slots : state->slots;
            co_await slots.acquire();
            Release release{slots};
            if (task->cancelled) break;  // cancelled as its slot came
            try {
                auto end = co_await action();
                task->slow = end.slow;
                counted_from = end.counted_from;
            } catch (const boost::system::system_error& e) {
                if (e.code() == asio::error::operation_aborted || task->cancelled) throw;
            } catch (...) {
                // A failing run never ends the task's schedule.
            }
        }
        if (task->cancelled) break;
        if (counted_from) timer.expires_at(*counted_from + interval);
        else timer.expires_after(interval);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

}  // namespace

}  // namespace velmora
