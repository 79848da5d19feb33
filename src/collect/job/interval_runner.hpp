// The scheduler's own task runner: fixed-interval tasks on the process
// runtime, at most N runs executing at once over all tasks. A due run waits
// for a free slot in the order it became due; the next run of a task is due
// one interval after its previous run ended (or after the moment the run
// names as its end, when it had to wait for stragglers), and never before
// it ended, so runs of one task never overlap and missed runs are not made
// up. A task whose last run timed out waits for one of a smaller set of
// slots of its own until a run ends in time again, so unreachable targets
// cannot hold the slots of the others.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velmora {

class IntervalRunner {
public:
    // True when the run timed out: the task's next run takes a slow slot.
    using Action = std::function<boost::asio::awaitable<bool>()>;
    using PlainAction = std::function<boost::asio::awaitable<void>()>;
    struct RunEnd {
        bool slow = false;  // as Action's answer
        // The moment the interval counts from, when it is before the run ended.
        std::optional<std::chrono::steady_clock::time_point> counted_from;
    };
    using TimedAction = std::function<boost::asio::awaitable<RunEnd>()>;

    explicit IntervalRunner(std::size_t parallelism);
    ~IntervalRunner();

    // The first run is due at once. Returns the task's id.
    std::string add(std::chrono::milliseconds interval, Action action);
    std::string add(std::chrono::milliseconds interval, PlainAction action);
    std::string add(std::chrono::milliseconds interval, TimedAction action);
    // Cancels the task and a run of it in progress; false for an unknown id.
    bool cancel(const std::string& id);
    std::size_t task_count() const;
    std::size_t parallelism() const;
    // The slots of tasks whose last run timed out, besides the others.
    std::size_t slow_parallelism() const;
    static std::size_t slow_parallelism_of(std::size_t parallelism);
    // Takes effect at once: waiting runs start as soon as the new limit
    // allows; runs beyond a lowered one finish, and no new run starts until
    // the count is below it.
    void set_parallelism(std::size_t parallelism);
    // Runs executing now, on either set of slots.
    std::size_t running() const;
    // Tasks whose coroutine has not ended yet, cancelled ones included.
    std::size_t live_count() const;
    // Waits up to `limit` until no task's coroutine is left; false when one is.
    boost::asio::awaitable<bool> wait_ended(std::chrono::milliseconds limit) const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace velmora
