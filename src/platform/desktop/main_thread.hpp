// Awaiting work on the desktop shell's main thread from the asynchronous
// runtime: the caller's worker watches for the answer for a few tens of
// microseconds, then is free until the main thread has run it.
#pragma once

#include <functional>
#include <optional>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

namespace velmora {

class DesktopShell;

// Runs `fn` on the main thread and resumes the caller on its executor with
// what it threw, if anything. A task the shell refuses fails with the shell's
// error; one the main thread drops unrun with "main thread dropped the task".
boost::asio::awaitable<void> on_main_void(DesktopShell& shell, std::function<void()> fn);

template <class Fn>
auto on_main(DesktopShell& shell, Fn fn) -> boost::asio::awaitable<std::invoke_result_t<Fn&>> {
    using R = std::invoke_result_t<Fn&>;
    if constexpr (std::is_void_v<R>) {
        std::function<void()> call = std::move(fn);
        co_await on_main_void(shell, std::move(call));
    } else {
        std::optional<R> out;
        std::function<void()> call = [&out, &fn] { out.emplace(fn()); };
        co_await on_main_void(shell, std::move(call));
        co_return std::move(*out);
    }
}

}  // namespace velmora
