/*
 * Tracks background work so that a group can stop it as a whole. Each task or blocking job is
 * recorded under an id before it is handed to the runtime and removes itself when it ends, while
 * OS threads stay in the group until they are taken to be joined. Aborting empties the task list
 * and asks each entry to stop without waiting. Joins happen on a separate detached thread, so a
 * caller can stop waiting at its deadline; such threads stay counted in a process-wide tally until
 * they are joined.
 */
#include "base/task_hub.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <spdlog/spdlog.h>

#include "base/runtime.hpp"
#include "core/channel_put.hpp"
#include "core/error.hpp"
#include "core/race.hpp"

namespace asio = boost::asio;
using namespace velmora::race_ops;

namespace velmora {

namespace {

// The abort handle of one recorded task.
struct TaskEntry {
    std::atomic<bool> aborted{false};
    std::function<void()> on_abort;  // asks a running task to stop; never waits

    void abort() {
        // The flag comes first: a stop posted before the task's slot is bound does nothing, and
        // the task then sees the flag when it begins.
        aborted.store(true);
        if (on_abort) on_abort();
    }
};

// OS threads that a group stopped waiting for (a shutdown past its deadline,
// or the group dropped) are joined apart; counted until they have been.
struct LeftThreads {
    std::mutex mutex;
    std::condition_variable joined;
    int running = 0;
};

LeftThreads& left_threads() {
    static auto* left = new LeftThreads;  // joiners may outlive every static
    return *left;
}

// Joins `threads` on a "join-os" thread of its own; `then` runs after.
// Without a thread to join on they run on, detached.
bool join_apart(std::shared_ptr<std::vector<std::thread>> threads, std::function<void()> then) {
    {
        std::lock_guard lock(left_threads().mutex);
        // Counted before the joiner exists, so `wait_left_threads` cannot see zero while these
        // threads are still unjoined.
        ++left_threads().running;
    }
    try {
        // `threads` is shared, not moved in, because the catch block must still reach the threads
        // when this one cannot be created; `then` never runs in that case.
        std::thread joiner([threads, then = std::move(then)] {
            pthread_setname_np(pthread_self(), "join-os");
            for (auto& t : *threads) {
                if (t.joinable()) t.join();
            }
            if (then) then();
            std::lock_guard lock(left_threads().mutex);
            --left_threads().running;
            left_threads().joined.notify_all();
        });
        joiner.detach();
        return true;
    } catch (const std::system_error&) {
        for (auto& t : *threads) {
            if (t.joinable()) t.detach();
        }
        std::lock_guard lock(left_threads().mutex);
        --left_threads().running;
        left_threads().joined.notify_all();
        return false;
    }
}

}  // namespace

struct TaskGroup::Inner {
    std::mutex tasks_mutex;
    std::map<std::uint64_t, std::shared_ptr<TaskEntry>> tasks;  // keyed in start order
    std::uint64_t next_id = 0;

    std::mutex threads_mutex;
    std::vector<std::thread> threads;

    std::uint64_t record(std::shared_ptr<TaskEntry> entry) {
        std::lock_guard lock(tasks_mutex);
        auto id = next_id++;
        tasks.emplace(id, std::move(entry));
        return id;
    }

    // After an abort the id is already gone and the erase does nothing.
    void finished(std::uint64_t id) {
        std::lock_guard lock(tasks_mutex);
        tasks.erase(id);
    }

    void abort_all() {
        std::map<std::uint64_t, std::shared_ptr<TaskEntry>> taken;
        {
            std::lock_guard lock(tasks_mutex);
            taken.swap(tasks);
        }
        // Aborted outside the lock, so no callback runs while `tasks_mutex` is held.
        for (auto& [id, entry] : taken) entry->abort();
    }

    std::vector<std::thread> take_threads() {
        std::lock_guard lock(threads_mutex);
        std::vector<std::thread> taken;
        taken.swap(threads);
        return taken;
    }

    // Destroying a joinable std::thread ends the process, so whatever is left is handed to
    // `join_apart` rather than dropped or waited for here.
    ~Inner() {
        abort_all();
        auto left = std::make_shared<std::vector<std::thread>>(take_threads());
        if (!left->empty()) join_apart(std::move(left), {});
    }
};

TaskGroup::TaskGroup() : inner_(std::make_shared<Inner>()) {}

TaskGroup& TaskGroup::global() {
    static auto* group = new TaskGroup;  // lives for the whole process
    return *group;
}

void TaskGroup::spawn(asio::awaitable<void> task) const {
    auto strand = asio::make_strand(runtime::io());
    auto signal = std::make_shared<asio::cancellation_signal>();
    auto entry = std::make_shared<TaskEntry>();
    // The signal is only touched on the task's strand.
    entry->on_abort = [strand, signal] {
        asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
    };
    // Weak, since a strong pointer would keep the group alive until its tasks ended, and dropping
    // it could then never cancel them.
    std::weak_ptr<Inner> weak = inner_;
    // Recorded before the start: a task that ended first would otherwise erase nothing and its
    // entry would stay.
    auto id = inner_->record(entry);
    asio::dispatch(strand, [strand, signal, entry, weak, id, task = std::move(task)]() mutable {
        // Takes its values as parameters, which are kept in the coroutine's frame; captures would
        // be gone with this lambda.
        auto body = [](std::shared_ptr<TaskEntry> entry, asio::awaitable<void> task) -> asio::awaitable<void> {
            if (entry->aborted.load()) co_return;
            co_await std::move(task);
        };
        asio::co_spawn(strand, body(entry, std::move(task)),
                       asio::bind_cancellation_slot(signal->slot(), [signal, weak, id](std::exception_ptr) {
                           // An exception from the task is dropped here. Holding `signal` keeps
                           // the bound slot valid until the task ends.
                           if (auto inner = weak.lock()) inner->finished(id);
                       }));
    });
}

void TaskGroup::spawn_blocking(std::function<void()> fn) const {
    auto entry = std::make_shared<TaskEntry>();
    std::weak_ptr<Inner> weak = inner_;
    auto id = inner_->record(entry);
    runtime::post_blocking([entry, weak, id, fn = std::move(fn)] {
        // A blocking job has no `on_abort`: once `fn` has begun, an abort does not reach it.
        if (!entry->aborted.load()) {
            try {
                fn();
            } catch (...) {
            }
        }
        if (auto inner = weak.lock()) inner->finished(id);
    });
}

void TaskGroup::spawn_os_required(const std::string& name, std::function<void()> fn) const {
    std::thread thread;
    try {
        thread = std::thread([name, fn = std::move(fn)] {
            // Linux takes names of at most 15 bytes and a terminator: "a-very-long-thread-name" is
            // cut to "a-very-long-thr".
            pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
            // A failed thread ends alone; escaping, it would end the process.
            try {
                fn();
            } catch (const std::exception& e) {
                spdlog::error("{} thread failed: {}", name, detailed(e));
            } catch (...) {
                spdlog::error("{} thread failed", name);
            }
        });
    } catch (const std::system_error& e) {
        fatal("failed to start " + name + " thread: " + e.what());
    }
    adopt_os(std::move(thread));
}

void TaskGroup::adopt_os(std::thread thread) const {
    std::lock_guard lock(inner_->threads_mutex);
    inner_->threads.push_back(std::move(thread));
}

void TaskGroup::abort() const { inner_->abort_all(); }

asio::awaitable<void> TaskGroup::shutdown_within(std::chrono::steady_clock::duration deadline) const {
    abort();
    // Lets work already queued on this executor run before the wait. The cancelled tasks
    // themselves are not awaited.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_await join_os_handles(*this, deadline);
}

bool TaskGroup::wait_left_threads(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(left_threads().mutex);
    return left_threads().joined.wait_for(lock, limit, [] { return left_threads().running == 0; });
}

asio::awaitable<void> TaskGroup::shutdown() const { return shutdown_within(std::chrono::seconds(2)); }

std::size_t TaskGroup::task_count() const {
    std::lock_guard lock(inner_->tasks_mutex);
    return inner_->tasks.size();
}

// Threads that have ended still count until they are taken.
std::size_t TaskGroup::thread_count() const {
    std::lock_guard lock(inner_->threads_mutex);
    return inner_->threads.size();
}

asio::awaitable<void> join_os_handles(const TaskGroup& group, std::chrono::steady_clock::duration deadline) {
    // The group gives the threads up here, so a second call finds none of them and does not wait
    // for them again.
    auto threads = group.inner_->take_threads();
    if (threads.empty()) co_return;

    auto ex = co_await asio::this_coro::executor;
    using Done = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    // On the runtime, which is never destroyed: the joiner may signal after
    // this wait has given up and its own context is gone.
    auto done = std::make_shared<Done>(runtime::io().get_executor(), 1);
    auto held = std::make_shared<std::vector<std::thread>>(std::move(threads));
    // False means the threads were detached and nothing will signal `done`.
    if (!join_apart(held, [done] { channel_wake(*done); })) co_return;

    // A deadline too far away to represent means waiting without limit.
    auto now = std::chrono::steady_clock::now();
    // With a deadline of duration::max(), now + deadline would overflow; the test subtracts
    // instead, and `until` becomes time_point::max().
    auto until = deadline >= std::chrono::steady_clock::time_point::max() - now
                     ? std::chrono::steady_clock::time_point::max()
                     : now + deadline;
    asio::steady_timer timer(ex, until);
    try {
        // When the timer wins, the joiner keeps running and the threads stay counted for
        // `wait_left_threads`.
        co_await (done->async_receive(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
    } catch (const boost::system::system_error&) {
    }
}

}  // namespace velmora
