// The RDS AAD messages: NUL-terminated UTF-8 JSON objects inside TLS.
#pragma once

#include <string>

#include "protocol/rdp/core/cursor.hpp"

namespace velmora::rdp::aad {

// The "ts_nonce" of the server's first message.
std::string parse_server_nonce(ByteView message);
// {"rdp_assertion":"..."} and its terminating zero byte.
Bytes build_authentication_request(std::string_view assertion);
// Succeeds on "authentication_result" 0; kind Rejected on any other value.
void parse_authentication_result(ByteView message);

}  // namespace velmora::rdp::aad
