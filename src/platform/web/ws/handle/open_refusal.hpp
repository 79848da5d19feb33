// An open that fails before it reaches its connection (a bad payload, an
// unknown device, profile, shell or port) is answered on its session with
// the failure of its kind, then fails as the message's handling does.
#pragma once

#include <exception>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/caught.hpp"
#include "core/error.hpp"

namespace velmora {

// Awaits `op`; should it fail, `refuse(text)` tells the terminal and the
// failure is thrown again with the same text.
template <class T, class Refuse>
boost::asio::awaitable<T> or_refuse_open(boost::asio::awaitable<T> op, Refuse refuse) {
    auto got = co_await caught(std::move(op));
    if (got.error) {
        std::string failure;
        try {
            std::rethrow_exception(got.error);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        refuse(failure);
        throw Error(std::move(failure));
    }
    co_return std::move(got).take();
}

}  // namespace velmora
