// The answer to a session's close, one for every kind of session: it goes
// out once, whichever path that ends the session asks for it (the user's
// close, a second close behind it, a failed open's own end), and never to a
// socket that is gone: a drop has no one to answer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/web/ws/handle/handle_base.hpp"

namespace velmora {

class WsManager;

class CloseAnswer {
public:
    // `payload_json` is the answer's payload as JSON text.
    CloseAnswer(std::shared_ptr<WsManager> ws, WsSocketPtr socket, std::int16_t type, std::string session_id,
                std::string payload_json = "null");

    // Sends the answer unless it went already; copies share whether it went.
    void send() const;
    // As `send`, queued behind the output sent before it: a socket whose
    // queue is full is waited for, as terminal output waits.
    boost::asio::awaitable<void> send_behind_output() const;
    bool sent() const { return state_->sent.load(); }

private:
    // True the one time the answer may go: not sent before, the socket there.
    bool take() const;

    struct State {
        std::shared_ptr<WsManager> ws;
        WsSocketPtr socket;
        std::int16_t type;
        std::string session_id;
        std::string payload_json;
        std::atomic<bool> sent{false};
    };
    std::shared_ptr<State> state_;
};

}  // namespace velmora
