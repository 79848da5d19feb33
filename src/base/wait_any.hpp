// One task waiting on several signals at once (see `wait_until` in sync.hpp).
#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/sync.hpp"

namespace velmora {

// As `wait_until` of one signal, `ready()` looked at again after a signal of
// any of `signals`. A `deadline` of time_point::max() arms no timer.
boost::asio::awaitable<bool> wait_until(const std::vector<Notify*>& signals, const std::function<bool()>& ready,
                                        const std::vector<CancelToken>& stop,
                                        std::chrono::steady_clock::time_point deadline);

}  // namespace velmora
