// RDSTLS: the capabilities, authentication request and response PDUs with
// which a redirected or reconnecting client authenticates inside TLS.
#pragma once

#include <optional>
#include <string>

#include "protocol/rdp/core/cursor.hpp"
#include "protocol/rdp/core/info.hpp"

namespace velmora::rdp::rdstls {

inline constexpr std::uint16_t RDSTLS_VERSION_1 = 0x0001;

struct RdstlsSettings {
    std::string user_name;
    std::string domain;
    std::optional<Bytes> password;
    std::optional<Bytes> redirection_guid;
    std::optional<AutoReconnectCookie> auto_reconnect;
    std::uint32_t session_id = 0;
};

std::uint16_t parse_capabilities(ByteView pdu);
Bytes build_authentication_request(std::uint16_t version, const RdstlsSettings& settings);
void parse_authentication_response(ByteView pdu);
void write_string(WriteCursor& w, std::string_view text);
std::string describe_result(std::uint32_t code);

}  // namespace velmora::rdp::rdstls
