// One connected socket of the interface's channel, as the WebSocket manager
// and the handles see it. The server layer supplies the implementation.
#pragma once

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
};

}  // namespace velmora
