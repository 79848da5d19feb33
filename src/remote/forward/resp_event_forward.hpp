// The events of one port-forward rule, which the forward manager turns into
// the socket messages 70 (started), 71 (stopped), 72 (failed) and 73 (a step
// of the rule's SSH connection open).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/model/ws/open_step.hpp"

namespace velmora {

struct RespEventForward {
    struct Started { std::uint16_t port = 0; };
    struct Stopped {};
    struct Failed { std::string text; };
    struct OpenStep { OpenSshStep step; };
    // The rule's SSH connection ended: the forward itself takes this one
    // and reports the rule failed.
    struct Lost {};
    std::variant<Started, Stopped, Failed, OpenStep, Lost> kind;

    // The sink side of an SSH open: steps pass, banners do not concern a
    // forward, the connection's end does.
    static RespEventForward on_open_step(OpenSshStep s) { return {OpenStep{std::move(s)}}; }
    static std::optional<RespEventForward> on_auth_banner(const std::string&) { return std::nullopt; }
    static std::optional<RespEventForward> on_session_closed() { return RespEventForward{Lost{}}; }
};

// The event handler of one rule: sends each event to every window.
using ForwardEventHandler = std::function<boost::asio::awaitable<void>(RespEventForward)>;
// Told, with the failure text, when a running forward lost its connection
// and has released its listener.
using ForwardLostHandler = std::function<void(std::string)>;

}  // namespace velmora
