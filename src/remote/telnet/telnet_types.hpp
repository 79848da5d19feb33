// What a Telnet terminal is opened with and the events it reports: 10 opened,
// 11 closed, 12 text, 13 output bytes, 14 open step, 15 detected OS code.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/entity/config_telnet.hpp"
#include "core/entity/device.hpp"
#include "core/entity/term_base.hpp"
#include "core/model/shell/context_shell.hpp"
#include "core/model/ws/open_step.hpp"
#include "core/shared.hpp"

namespace velmora {

using TelnetContext = ContextBase<entity::config_telnet::Model, Shared<entity::device::Model>>;

struct RespEventTelnet {
    struct Opened {};
    struct Closed {};
    struct Text { std::string text; };
    struct Output { std::string bytes; };
    struct Step { OpenTelnetStep step; };
    struct OsType { std::int16_t code = 0; };
    std::variant<Opened, Closed, Text, Output, Step, OsType> kind;
    std::int16_t code() const { return static_cast<std::int16_t>(10 + kind.index()); }
    // The payload's JSON text ("null" for opened and closed).
    std::string payload_json() const;
};

// Receives one event; what it throws is ignored.
using TelnetEventSink = std::function<boost::asio::awaitable<void>(RespEventTelnet)>;

}  // namespace velmora
