// TPKT and X.224 headers, and the connection request and confirm that open
// every connection.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "protocol/rdp/core/cursor.hpp"

namespace velmora::rdp {

inline constexpr std::uint8_t kX224ConnectionRequest = 0xE0;
inline constexpr std::uint8_t kX224ConnectionConfirm = 0xD0;
inline constexpr std::uint8_t kX224DisconnectRequest = 0x80;
inline constexpr std::uint8_t kX224Data = 0xF0;

inline constexpr std::uint32_t PROTOCOL_RDP = 0x0;
inline constexpr std::uint32_t PROTOCOL_SSL = 0x1;
inline constexpr std::uint32_t PROTOCOL_HYBRID = 0x2;
inline constexpr std::uint32_t PROTOCOL_RDSTLS = 0x4;
inline constexpr std::uint32_t PROTOCOL_HYBRID_EX = 0x8;
inline constexpr std::uint32_t PROTOCOL_RDSAAD = 0x10;

// Appends LI placeholder, code, DST-REF, SRC-REF, class; returns the LI offset.
std::size_t reserve_connect_header(WriteCursor& w, std::uint8_t code);
void finish_connect_header(WriteCursor& w, std::size_t li_offset);
// Sets the big-endian TPKT length of the frame starting at `offset`.
void finish_header(WriteCursor& w, std::size_t offset);
// Returns the length of the variable part (LI - 6).
std::size_t read_connect_header(ReadCursor& r, std::uint8_t expected_code);
void read_data_header(ReadCursor& r);

struct NegotiationResult {
    std::uint32_t selected_protocol = 0;
    bool extended_client_data = false;
};

Bytes build_connection_request(const std::optional<Bytes>& routing_token,
                               const std::optional<std::string>& user_name, std::uint32_t requested_protocols);
NegotiationResult parse_connection_confirm(ByteView payload);
std::string describe_failure(std::uint32_t code);

}  // namespace velmora::rdp
