// The probe run right after a TCP connect: it offers and asks for the first
// options, listens for a short window and tells a Telnet service (or a plain
// text one) from another protocol answering on the port.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "protocol/telnet/telnet_codec.hpp"

namespace velmora::telnet::probe {

inline constexpr std::string_view kNotTelnet = "remote endpoint is not a telnet service";
inline constexpr std::chrono::milliseconds kWindow{1500};

struct IsTelnet {};
struct PlainText {
    std::string note;
};
struct NotTelnet {
    std::string message;
};
using TelnetProbeResult = std::variant<IsTelnet, PlainText, NotTelnet>;

// Whether some position holds IAC, a command and an option that answer the probe.
bool holds_negotiation_answer(std::string_view bytes);
TelnetProbeResult classify_probe_response(std::string_view bytes);

struct ProbeOutcome {
    TelnetCodec codec;     // the four requests pending in its option states
    std::string window;    // bytes read during the window, not yet decoded
    TelnetProbeResult result;
};

// Sends WILL NAWS, WILL TERMINAL-TYPE, DO ECHO, DO SGA and reads the answer
// window. Throws Error: "send telnet probe negotiation", "read telnet probe
// response" (each over the I/O error), "remote endpoint closed before telnet
// negotiation" or the not-Telnet verdict.
boost::asio::awaitable<ProbeOutcome> probe_telnet(boost::asio::ip::tcp::socket& stream,
                                                  std::chrono::milliseconds window = kWindow);

}  // namespace velmora::telnet::probe
