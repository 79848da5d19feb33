// Small waiting aids of the task machinery: a wake-up that is kept until
// taken, and a token that follows another one's cancel.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <vector>

#include "base/sync.hpp"

namespace velmora {

// A wake-up that is kept: a `notify` while nobody waits stays for the next
// `wait`. Several notifies before a wait count as one.
class Permit {
public:
    void notify();
    // Ends at once when a permit is stored (taking it), else at the next notify.
    boost::asio::awaitable<void> wait();
    // As `wait`; false when `limit` passed first.
    boost::asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration limit);
    // As `wait`; false when a token of `stop` was cancelled or `deadline` passed first.
    boost::asio::awaitable<bool> wait_until(const std::vector<CancelToken>& stop,
                                            std::chrono::steady_clock::time_point deadline);

private:
    bool take() { return stored_.exchange(false); }
    std::atomic<bool> stored_{false};
    Notify signal_;
};

// A new token cancelled once `parent` is (at once when it already is);
// cancelling the child leaves the parent alone. The link ends with the
// child's cancel or with `until`, whichever comes first.
CancelToken child_token(const CancelToken& parent, const CancelToken& until);

}  // namespace velmora
