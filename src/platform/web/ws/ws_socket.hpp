// One connected socket of the interface's channel, as the WebSocket manager
// and the handles see it. The server layer supplies the implementation.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

class WsSocket {
public:
    virtual ~WsSocket() = default;
    virtual const std::string& id() const = 0;
    virtual bool connected() const = 0;
    // Queues one event with JSON text as its argument; never waits for the
    // network. Throws Error when the socket is closed or its queue is full.
    virtual void emit(std::string_view event, std::string_view data_json) const = 0;
    // The same with binary attachments, whose placeholders are in `data_json`.
    virtual void emit_binary(std::string_view event, std::string_view data_json,
                             std::vector<std::string> attachments) const = 0;

    // Bulk output writes its event straight into the packet: `begin_packet`
    // appends the packet's framing to `out`, the caller appends the JSON text
    // of the argument and gives the packet to `send_packet`.
    virtual void begin_packet(std::string& out, std::string_view event) const;
    // A packet begun as `begin_packet` begins one, with room for `capacity`
    // bytes; the socket may hand back the buffer of a packet it has sent.
    virtual std::string new_packet(std::string_view event, std::size_t capacity) const;
    // Queues a packet begun by `begin_packet` at `begin` of `packet` (which it
    // may take). Throws Error when the socket is closed. When the queue has no
    // room it queues nothing and returns false; if it took `on_room` (left
    // empty), it calls it once when room frees or the socket closes, else the
    // caller tries again later. An empty `on_room` is never taken.
    virtual bool send_packet(std::string_view event, std::string& packet, std::size_t begin,
                             std::function<void()>& on_room) const;
    // The same for a packet whose argument is an envelope ending in an array
    // that starts at `array_at`: while the packet queued last has the same
    // head and is not sent yet, the socket may append this array's elements
    // to that one's (within `max_packet`), so that a client behind gets
    // fewer, larger events.
    virtual bool send_array_packet(std::string_view event, std::string& packet, std::size_t begin,
                                   std::size_t array_at, std::function<void()>& on_room) const;
    // Queues a packet begun by `begin_packet` (which it may take) as `emit`
    // would, but a full queue drops it and answers false instead of throwing.
    // Throws Error when the socket is closed. With `soon`, the writer may hold
    // the packet a few milliseconds to send it together with the ones that
    // follow: for frequent broadcasts, whose cost matters more than a delay.
    virtual bool queue_packet(std::string_view event, std::string& packet, std::size_t begin, bool soon) const;
    // The same for an event the client must not miss: queued past the queue's
    // limit. A client so far behind that the bytes waiting for it pass the
    // socket's hard bound is closed instead (it loads again what it missed
    // when it comes back), and the answer is false.
    virtual bool queue_kept_packet(std::string_view event, std::string& packet, std::size_t begin) const;
    // Bytes of the largest packet the peer was told it may be sent; bulk
    // output is cut into events that fit.
    virtual std::size_t max_packet() const;
};

}  // namespace velmora
