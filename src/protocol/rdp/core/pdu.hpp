// Share control and share data headers of every slow-path PDU.
#pragma once

#include "protocol/rdp/codec/bulk.hpp"
#include "protocol/rdp/core/cursor.hpp"

namespace velmora::rdp {

// These occupy the low four bits of the type field. read_share_control_header masks off the rest,
// so 0x0017 on the wire compares as 7 here.
inline constexpr std::uint16_t PDUTYPE_DEMANDACTIVE = 1;
inline constexpr std::uint16_t PDUTYPE_CONFIRMACTIVE = 3;
inline constexpr std::uint16_t PDUTYPE_DEACTIVATEALL = 6;
inline constexpr std::uint16_t PDUTYPE_DATA = 7;
inline constexpr std::uint16_t PDUTYPE_SERVER_REDIR = 10;

// Second-level types inside a PDUTYPE_DATA PDU: one byte at offset 14 from the start of the share
// control header.
inline constexpr std::uint8_t PDUTYPE2_UPDATE = 2;
inline constexpr std::uint8_t PDUTYPE2_CONTROL = 20;
inline constexpr std::uint8_t PDUTYPE2_POINTER = 27;
inline constexpr std::uint8_t PDUTYPE2_INPUT = 28;
inline constexpr std::uint8_t PDUTYPE2_SYNCHRONIZE = 31;
inline constexpr std::uint8_t PDUTYPE2_REFRESH_RECT = 33;
inline constexpr std::uint8_t PDUTYPE2_PLAY_SOUND = 34;
inline constexpr std::uint8_t PDUTYPE2_SUPPRESS_OUTPUT = 35;
inline constexpr std::uint8_t PDUTYPE2_SHUTDOWN_REQUEST = 36;
inline constexpr std::uint8_t PDUTYPE2_SAVE_SESSION_INFO = 38;
inline constexpr std::uint8_t PDUTYPE2_FONTLIST = 39;
inline constexpr std::uint8_t PDUTYPE2_FONTMAP = 40;
inline constexpr std::uint8_t PDUTYPE2_BITMAPCACHE_PERSISTENT_LIST = 43;
inline constexpr std::uint8_t PDUTYPE2_SET_ERROR_INFO = 47;
inline constexpr std::uint8_t PDUTYPE2_FRAME_ACKNOWLEDGE = 56;

struct ShareControlHeader {
    std::uint16_t pdu_type = 0;
};

struct ShareDataHeader {
    // Includes the 18 header bytes, and is used only when compression_flags has PACKET_COMPRESSED;
    // otherwise the body is the rest of the cursor.
    std::uint16_t compressed_length = 0;
    std::uint8_t pdu_type2 = 0;
    std::uint8_t compression_flags = 0;
};

namespace pdu {

Bytes build_data_pdu(std::uint32_t share_id, std::uint16_t source, std::uint8_t pdu_type2, ByteView payload);
// Returns the position of the length field, to be handed to finish_share_control_header once the
// body is written. Until then the length reads zero.
std::size_t reserve_share_control_header(WriteCursor& w, std::uint16_t pdu_type, std::uint16_t source);
void finish_share_control_header(WriteCursor& w, std::size_t position);
// Must run before read_share_data_header, which expects the cursor at the share id right behind
// this header.
ShareControlHeader read_share_control_header(ReadCursor& r);
ShareDataHeader read_share_data_header(ReadCursor& r);
// A view of the rest of the cursor when not compressed.
BulkOutput read_data_pdu_body(ReadCursor& r, const ShareDataHeader& h, BulkContext& bulk);

}  // namespace pdu

}  // namespace velmora::rdp
