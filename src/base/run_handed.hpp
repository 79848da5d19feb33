// Work handed to a thread of its own that the caller awaits without blocking
// one: the blocking pool's hand-over (blocking_void) and others built the same.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace velmora::runtime {

// Hands `fn` to `post`, which runs it on a thread of its own, and resumes the
// caller on its executor when it is done; no thread waits for it.
boost::asio::awaitable<void> run_handed(std::function<void(std::function<void()>)> post, std::function<void()> fn);

}  // namespace velmora::runtime
