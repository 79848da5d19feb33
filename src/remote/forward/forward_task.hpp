// The handle of one task of a forward (an accept loop or one forwarded
// conversation): it can be aborted, and its end awaited.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace velmora {

class ForwardTask {
public:
    struct State;

    // Runs `body` on the runtime at once.
    static std::shared_ptr<ForwardTask> spawn(boost::asio::awaitable<void> body);

    // Asks the task to stop at its current wait; never waits itself.
    void abort() const;
    bool finished() const;
    // Ends when the task has ended: none when it returned or was aborted,
    // the failure's text when it ended by an error it did not handle.
    boost::asio::awaitable<std::optional<std::string>> join() const;

private:
    std::shared_ptr<State> state_;
};

// The connection tasks of one forward. After `drain` every task handed in is
// aborted at once, so none can outlive the forward's stop.
class ConnTasks {
public:
    void add(std::shared_ptr<ForwardTask> task);
    // Takes every handle out and aborts each; none is awaited.
    void drain();
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<ForwardTask>> tasks_;
    std::size_t prune_at_ = 64;
    bool drained_ = false;
};

}  // namespace velmora
