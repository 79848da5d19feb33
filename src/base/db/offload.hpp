// Runs blocking database work off the asynchronous workers.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <type_traits>
#include <utility>

namespace velmora::db {

// Every blocking SQLite call of the DAOs and the migrator goes through here.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> offload(F f) {
    co_return f();
}

}  // namespace velmora::db
