// Runs an awaitable to its end on the process runtime, from a test thread.
#pragma once

#include <chrono>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "base/runtime.hpp"

namespace velmora::test {

template <class T>
T run_async(boost::asio::awaitable<T> task) {
    runtime::start();
    auto strand = boost::asio::make_strand(runtime::io());
    return boost::asio::co_spawn(strand, std::move(task), boost::asio::use_future).get();
}

// Polls `pred` until it holds or `limit` passes.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
}

}  // namespace velmora::test
