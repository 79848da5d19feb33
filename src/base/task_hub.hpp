// Owner of background work: asynchronous tasks, blocking-pool jobs and named
// OS threads started through a group can be stopped as a whole.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>

namespace velmora {

class TaskGroup {
public:
    struct Inner;

    // A new, empty group. Copies share the same lists; when the last copy is
    // dropped its tasks are cancelled and its OS threads are joined apart.
    TaskGroup();

    // The process-wide group (created on first use).
    static TaskGroup& global();

    // Runs `task` on the runtime; finished tasks leave the group by themselves.
    void spawn(boost::asio::awaitable<void> task) const;
    // Runs `fn` on the blocking pool; an aborted job that has not begun is skipped.
    void spawn_blocking(std::function<void()> fn) const;
    // Starts an OS thread named `name` and records it; failure to start is fatal.
    void spawn_os_required(const std::string& name, std::function<void()> fn) const;
    // Records an OS thread started elsewhere.
    void adopt_os(std::thread thread) const;

    // Cancels every recorded task; OS threads are not touched.
    void abort() const;
    // Aborts, then waits at most `deadline` for the recorded OS threads.
    boost::asio::awaitable<void> shutdown_within(std::chrono::steady_clock::duration deadline) const;
    boost::asio::awaitable<void> shutdown() const;

    // Waits at most `limit` until every OS thread that a shutdown stopped
    // waiting for, or a dropped group left running, has been joined; false
    // when some still run. For a program about to destroy its statics.
    static bool wait_left_threads(std::chrono::steady_clock::duration limit);

    // Number of tasks still recorded (finished ones have left).
    std::size_t task_count() const;
    std::size_t thread_count() const;

private:
    std::shared_ptr<Inner> inner_;
    friend boost::asio::awaitable<void> join_os_handles(const TaskGroup&, std::chrono::steady_clock::duration);
};

// Waits at most `deadline` for the group's OS threads (joined on a "join-os"
// thread, never on a runtime worker); aborts nothing.
boost::asio::awaitable<void> join_os_handles(const TaskGroup& group, std::chrono::steady_clock::duration deadline);

}  // namespace velmora
