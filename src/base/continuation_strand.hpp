// A strand whose hand-overs stay on the thread that makes them: work queued
// on it from a pool thread runs on that thread once the current handler
// returns, instead of waking another worker (a wake-up costs more than most
// hand-overs between coroutines that take turns). Work queued from outside
// the pool wakes a worker as usual.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>

namespace velmora {

inline boost::asio::any_io_executor continuation_strand(const boost::asio::any_io_executor& ex) {
    return boost::asio::make_strand(boost::asio::prefer(ex, boost::asio::execution::relationship.continuation));
}

}  // namespace velmora
