// The process's asynchronous runtime: one io_context run by 4 worker threads,
// up to 4 serving threads with an io_context each, and a bounded pool for blocking
// work. All use 32 MiB thread stacks.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace boost::asio {
class io_context;
}

namespace velmora::runtime {

inline constexpr std::size_t kThreadStack = 32u << 20;
inline constexpr int kWorkers = 4;
inline constexpr int kBlockingMax = 64;

// The io_context of the process. Created on first use; `start` runs it.
boost::asio::io_context& io();
// Starts the 4 workers once (later calls do nothing).
void start();
// The executor of one serving thread, each in turn. What runs there runs on
// that thread alone, with no strand, and never wakes another thread. A thread
// runs while anything made from its executor is left and a second longer, and
// starts again when the next one is handed out.
boost::asio::any_io_executor serving_executor();
// Whether `ex` runs on a serving thread, directly or through a strand.
bool is_serving(const boost::asio::any_io_executor& ex);
// The executor of the serving thread this is called on; none elsewhere.
std::optional<boost::asio::any_io_executor> serving_here();
// Stops the workers and serving threads and waits up to 2 s for them to leave their handlers. For a
// program about to exit: its statics are destroyed next, and handlers still
// running on the workers may use them.
void stop_for_exit();

// Starts a detached-or-joinable OS thread with the given name and stack size;
// throws Error when the thread cannot be created. Returns the pthread id.
unsigned long start_thread(const std::string& name, std::size_t stack, std::function<void()> body,
                           bool detached);

// Runs `fn` on the blocking pool and resumes the caller on its executor when done.
boost::asio::awaitable<void> blocking_void(std::function<void()> fn);
// Queues `fn` on the blocking pool without waiting for it.
void post_blocking(std::function<void()> fn);
// Runs `hook` each time a burst of blocking work is over (the pool's last
// thread ends), before the heap is trimmed; a hook returning false is dropped.
void when_blocking_idle(std::function<bool()> hook);

template <class Fn>
auto blocking(Fn fn) -> boost::asio::awaitable<std::invoke_result_t<Fn&>> {
    using R = std::invoke_result_t<Fn&>;
    if constexpr (std::is_void_v<R>) {
        co_await blocking_void(std::move(fn));
    } else {
        std::optional<R> out;
        co_await blocking_void([&] { out.emplace(fn()); });
        co_return std::move(*out);
    }
}

}  // namespace velmora::runtime
