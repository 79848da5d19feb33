// An open that fails before it reaches its connection (a bad payload, an
// unknown device, profile, shell or port) is answered on its session with
// the failure of its kind, then fails as the message's handling does.
#pragma once

#include <optional>
#include <string>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"

namespace velmora {

// Awaits `op`; should it fail, `refuse(text)` tells the terminal and the
// failure is thrown again with the same text.
template <class T, class Refuse>
boost::asio::awaitable<T> or_refuse_open(boost::asio::awaitable<T> op, Refuse refuse) {
    std::optional<std::string> failure;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(op);
            co_return;
        } else {
            co_return co_await std::move(op);
        }
    } catch (const std::exception& e) {
        failure = e.what();
    }
    refuse(*failure);
    throw Error(std::move(*failure));
}

}  // namespace velmora
