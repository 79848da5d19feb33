// A round that opens while the commit storing its chat still runs: the
// round prepares meanwhile, but its events are held and its model requests
// wait until the commit has succeeded. After a failed commit the held events
// and every later one are dropped and the round is cancelled, so nothing of
// it is shown, stored or sent.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/sync.hpp"

namespace velmora {

class RoundGate {
public:
    // Whether the commit has succeeded.
    bool open() const { return state_.load(std::memory_order_acquire) == State::Open; }
    // The commit's error once it failed.
    std::exception_ptr error() const;

    // Runs `send` at once when the gate is open, keeps it for the opening
    // while the commit runs, drops it after a failure.
    void pass(std::function<void()> send);
    // The token is cancelled when the commit fails.
    void cancel_on_failure(CancelToken token);
    // Ends the wait: no error opens the gate and runs what was kept, in
    // order; an error drops it and cancels the tokens. Once only.
    void settle(std::exception_ptr error);

    // Until the commit has ended, or `stop` is cancelled; whether it succeeded.
    boost::asio::awaitable<bool> wait(CancelToken stop = {}) const;

private:
    enum class State : std::uint8_t { Pending, Open, Failed };
    std::atomic<State> state_{State::Pending};
    mutable std::mutex mu_;
    std::vector<std::function<void()>> held_;
    std::vector<CancelToken> cancels_;
    std::exception_ptr error_;
    mutable Notify settled_;
};

}  // namespace velmora
