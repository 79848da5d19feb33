// An awaited operation's result or its failure as a value. A race of
// awaitables (`a || b`) must not see an exception from a branch, so each
// branch that can throw is awaited through `caught`.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace velmora {

template <class T>
struct Caught {
    std::optional<T> value;
    std::exception_ptr error;

    // The value, or the failure thrown again.
    T take() && {
        if (error) std::rethrow_exception(error);
        return std::move(*value);
    }
};

template <>
struct Caught<void> {
    std::exception_ptr error;

    void take() && {
        if (error) std::rethrow_exception(error);
    }
};

template <class T>
boost::asio::awaitable<Caught<T>> caught(boost::asio::awaitable<T> op) {
    Caught<T> out;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(op);
        } else {
            out.value.emplace(co_await std::move(op));
        }
    } catch (...) {
        out.error = std::current_exception();
    }
    co_return out;
}

}  // namespace velmora
