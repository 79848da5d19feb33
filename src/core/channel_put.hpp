// Sending into a buffered asio channel without losing the message.
//
// Boost 1.81's channel leaves a buffered channel in a wrong state after a
// waiting receive is cancelled (raced with a timer, or its task stopped): it
// marks sends as blocked although the buffer is empty, so `try_send` is
// refused until some receive waits again. A wake, a token given back or a
// result tried into it then is lost and its receiver hangs. These send what a
// try could not place instead; the next receive takes it.
#pragma once

#include <utility>

#include <boost/asio/detached.hpp>
#include <boost/system/error_code.hpp>

namespace velmora {

// Places a message that must arrive: a result, a token given back to a pool,
// a queue's last event. Where the buffer is full it waits for room. False
// only when the channel is closed. The arguments are passed on again after a
// refused try: the channel builds its message only when it takes one.
template <class Channel, class... Args>
bool channel_put(Channel& channel, Args&&... args) {
    if (channel.try_send(std::forward<Args>(args)...)) return true;
    if (!channel.is_open()) return false;
    channel.async_send(std::forward<Args>(args)..., boost::asio::detached);
    return true;
}

// Wakes the receiver of a channel: a message already there to be taken
// serves for this one, so wakes never pile up.
template <class Channel, class... Args>
void channel_wake(Channel& channel, Args&&... args) {
    if (channel.try_send(std::forward<Args>(args)...)) return;
    // Ready means a message is buffered or waiting to be taken, or the
    // channel is closed; only a refusal with nothing to take is the library's.
    if (channel.ready()) return;
    channel.async_send(std::forward<Args>(args)..., boost::asio::detached);
}

template <class Channel>
void channel_wake(Channel& channel) {
    channel_wake(channel, boost::system::error_code{});
}

}  // namespace velmora
