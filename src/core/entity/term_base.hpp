// The terminal base held as one JSON value in the `base` column of the SSH,
// FTP, Telnet and RDP configurations, and its typed view.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "core/json/record.hpp"

namespace velmora::entity {

struct ConfigTermBase {
    std::uint16_t port = 0;
    std::string term;
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::uint64_t keepalive_interval_seconds = 0;
    std::optional<std::uint64_t> connect_timeout_seconds;
};
VELMORA_JSON(ConfigTermBase, (port, term, username, password, keepalive_interval_seconds, connect_timeout_seconds))
VELMORA_JSON_OPTIONS(ConfigTermBase, o) { o.defaults({"port", "term"}); }

// The typed base; throws json::DecodeError when the value has another shape.
ConfigTermBase decode_term_base(const nlohmann::json& base);
// All six keys, absent values as null.
nlohmann::json encode_term_base(const ConfigTermBase& base);

template <class M>
ConfigTermBase get_base(const M& row) {
    return decode_term_base(row.base);
}
template <class M>
void set_base(M& row, const ConfigTermBase& base) {
    row.base = encode_term_base(base);
}

// The base of a fresh configuration row: only the protocol's port is set.
inline nlohmann::json fresh_term_base(std::uint16_t port) {
    ConfigTermBase base;
    base.port = port;
    return encode_term_base(base);
}

// The base without its password. A null base stays null; a base that does not
// decode keeps nothing that could be a password.
void hide_base_password(nlohmann::json& base);

}  // namespace velmora::entity
