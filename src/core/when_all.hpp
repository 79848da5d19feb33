// Runs tasks at once and waits for every one of them. Unlike a ranged
// parallel group, nothing the caller owns is touched once the last task is
// launched, so tasks that end on other threads before the launch is over are
// safe.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <exception>
#include <utility>
#include <vector>

namespace velmora {

struct WhenAllTask {
    boost::asio::any_io_executor executor;
    boost::asio::awaitable<void> op;
};

// The failures in the order they came. With `stop_at_error` the first failure
// cancels the other tasks (each still ends before this returns). A cancel of
// the caller is passed on to every task; the caller then throws
// operation_aborted once all have ended.
boost::asio::awaitable<std::vector<std::exception_ptr>> when_all(std::vector<WhenAllTask> tasks,
                                                                 bool stop_at_error = false);

// `when_all` of tasks that share one strand with the wait: the caller's when
// it is on one, else a new one. A cancel passed on to a task then never meets
// that task's own step on another thread, so tasks may use what the caller
// owns, and the caller's cancel is prompt for tasks that heed it.
boost::asio::awaitable<std::vector<std::exception_ptr>> when_all_on_one_strand(
    std::vector<boost::asio::awaitable<void>> ops, bool stop_at_error = false);

}  // namespace velmora
