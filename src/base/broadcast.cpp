/*
 * Remembers a notification until a wait takes it: in the pending flag while there is no channel
 * yet, in the one-slot channel afterwards. Several notifications before a wait therefore collapse
 * into one wake.
 */
#include "base/broadcast.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace velmora {

struct Wakeup::Impl {
    using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    std::mutex mutex;
    bool pending = false;
    std::unique_ptr<Channel> channel;  // made by the first wait, on its executor
};

Wakeup::Wakeup() : impl_(std::make_unique<Impl>()) {}
Wakeup::~Wakeup() = default;

void Wakeup::notify() {
    std::lock_guard g(impl_->mutex);
    // A full channel already holds a wake: one is enough.
    if (impl_->channel) impl_->channel->try_send(boost::system::error_code{});
    else impl_->pending = true;
}

asio::awaitable<void> Wakeup::wait() {
    auto ex = co_await asio::this_coro::executor;
    // Taken under the mutex but awaited outside it, so that notify() can get in. The channel is
    // not replaced once made, so the pointer stays valid as long as the Wakeup lives.
    Impl::Channel* channel;
    {
        std::lock_guard g(impl_->mutex);
        if (std::exchange(impl_->pending, false)) co_return;
        if (!impl_->channel) impl_->channel = std::make_unique<Impl::Channel>(ex, 1);
        channel = impl_->channel.get();
    }
    co_await channel->async_receive(asio::use_awaitable);
}

}  // namespace velmora
