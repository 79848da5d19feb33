// The scheduler's own task runner: fixed-interval tasks on the process
// runtime, at most N runs executing at once over all tasks. A due run waits
// for a free slot in the order it became due; the next run of a task is due
// one interval after its previous run ended, so runs of one task never
// overlap and missed runs are not made up.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace velmora {

class IntervalRunner {
public:
    using Action = std::function<boost::asio::awaitable<void>()>;

    explicit IntervalRunner(std::size_t parallelism);
    ~IntervalRunner();

    // The first run is due at once. Returns the task's id.
    std::string add(std::chrono::milliseconds interval, Action action);
    // Cancels the task and a run of it in progress; false for an unknown id.
    bool cancel(const std::string& id);
    std::size_t task_count() const;
    std::size_t parallelism() const;
    // Tasks whose coroutine has not ended yet, cancelled ones included.
    std::size_t live_count() const;
    // Waits up to `limit` until no task's coroutine is left; false when one is.
    boost::asio::awaitable<bool> wait_ended(std::chrono::milliseconds limit) const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace velmora
