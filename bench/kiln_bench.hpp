// Shared by the model-stream benchmarks: running one task on an io_context
// to completion, and elapsed seconds.
#pragma once

#include <boost/asio.hpp>

#include <chrono>
#include <utility>

namespace velmora::bench {

// Runs `task` on `io` until it is done and returns its result.
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
    auto f = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.restart();
    io.run();
    return f.get();
}

inline double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace velmora::bench
