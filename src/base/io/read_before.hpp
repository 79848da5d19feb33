// A read of what a socket has, raced against a timer without losing bytes.
// The race is over the socket becoming readable, and the read follows it: a
// read raced itself can already have taken bytes when the timer wins, and
// the race then drops them.
#pragma once

#include <sys/socket.h>

#include <cerrno>
#include <cstddef>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/race.hpp"

namespace velmora::io {

struct ReadBefore {
    bool expired = false;  // the timer ended first: nothing was read
    boost::system::error_code error;  // eof once the peer has closed
    std::size_t bytes = 0;  // none with no error: readable, but nothing there yet
};

// Waits until `socket` is readable or `timer` ends, then reads what is there
// into `buffer` without waiting again.
inline boost::asio::awaitable<ReadBefore> read_some_before(boost::asio::ip::tcp::socket& socket,
                                                           boost::asio::steady_timer& timer,
                                                           boost::asio::mutable_buffer buffer) {
    using namespace velmora::race_ops;
    namespace asio = boost::asio;
    auto r = co_await (socket.async_wait(asio::ip::tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable)) ||
                       timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    ReadBefore out;
    if (r.index() == 1) {
        out.expired = true;
        co_return out;
    }
    if (auto [err] = std::get<0>(r); err) {
        out.error = err;
        co_return out;
    }
    for (;;) {
        const ssize_t n = ::recv(socket.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n > 0) {
            out.bytes = static_cast<std::size_t>(n);
        } else if (n == 0) {
            out.error = asio::error::eof;
        } else if (errno == EINTR) {
            continue;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
            out.error = boost::system::error_code(errno, boost::system::system_category());
        }
        co_return out;
    }
}

}  // namespace velmora::io
