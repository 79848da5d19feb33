// The terminal base held as one JSON value in the `base` column of the SSH,
// FTP, Telnet and RDP configurations.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>

namespace velmora::entity {

// The base of a fresh configuration row: only the protocol's port is set.
inline nlohmann::json fresh_term_base(std::uint16_t port) {
    return nlohmann::json{{"port", port},
                          {"term", ""},
                          {"username", nullptr},
                          {"password", nullptr},
                          {"keepalive_interval_seconds", 0},
                          {"connect_timeout_seconds", nullptr}};
}

}  // namespace velmora::entity
