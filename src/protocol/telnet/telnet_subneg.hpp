// Parsers and encoders of the subnegotiations the codec understands:
// TERMINAL-TYPE, ENVIRON / NEW-ENVIRON, MSSP and ZMP.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/telnet/telnet_codec.hpp"

namespace velmora::telnet {

namespace environ {
std::variant<ev::Environ, TelnetError> parse_environ(std::uint8_t option, std::string_view payload);
std::string encode_environ_payload(std::uint8_t command, const std::vector<TelnetEnvironmentValue>& entries);
std::string encode_environ(std::uint8_t option, std::uint8_t command, const std::vector<TelnetEnvironmentValue>& entries);
inline std::string encode_new_environ(std::uint8_t command, const std::vector<TelnetEnvironmentValue>& entries) {
    return encode_environ(opt::new_environ, command, entries);
}
}  // namespace environ

namespace subnegotiation {
std::variant<ev::TerminalType, TelnetError> parse_terminal_type(std::string_view payload);
std::string encode_terminal_type_is(std::string_view name);
}  // namespace subnegotiation

namespace mssp {
std::variant<ev::Mssp, TelnetError> parse_mssp(std::string_view payload);
}

namespace zmp {
std::variant<ev::Zmp, TelnetError> parse_zmp(std::string_view payload);
}

}  // namespace velmora::telnet
