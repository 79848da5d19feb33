/*
 * Builds and reads the two nested headers of a slow-path PDU, share control and share data.
 * Outgoing data PDUs come complete from build_data_pdu; a PDU can also be written in place by
 * reserving a control header, writing the body and then finishing, which patches the length. On
 * the way in the control header is read first, then the data header, whose fields tell
 * read_data_pdu_body how much to take and how to decompress it.
 */
#include "protocol/rdp/core/pdu.hpp"

#include <cstring>

namespace velmora::rdp::pdu {

Bytes build_data_pdu(std::uint32_t share_id, std::uint16_t source, std::uint8_t pdu_type2, ByteView payload) {
    // 6 bytes of share control header plus 12 of share data header: a 5-byte payload gives a total
    // of 23.
    std::size_t total = 18 + payload.size();
    if (total > 0xFFFF) fail(RdpError::Encoding, "share data pdu too long");
    Bytes out(total);
    std::uint8_t* p = out.data();
    auto put16 = [](std::uint8_t* at, std::uint16_t v) {
        at[0] = std::uint8_t(v);
        at[1] = std::uint8_t(v >> 8);
    };
    put16(p, std::uint16_t(total));
    // PDUTYPE_DATA (7) with the 0x0010 bit that reserve_share_control_header also sets.
    put16(p + 2, 0x0017);
    put16(p + 4, source);
    std::memcpy(p + 6, &share_id, 4);
    p[10] = 0;
    p[11] = 1;  // STREAM_LOW
    put16(p + 12, std::uint16_t(total));
    p[14] = pdu_type2;
    p[15] = 0;
    put16(p + 16, 0);
    if (!payload.empty()) std::memcpy(p + 18, payload.data(), payload.size());
    return out;
}

std::size_t reserve_share_control_header(WriteCursor& w, std::uint16_t pdu_type, std::uint16_t source) {
    std::size_t at = w.length();
    w.write_u16_le(0);
    w.write_u16_le(std::uint16_t(pdu_type | 0x0010));
    w.write_u16_le(source);
    return at;
}

void finish_share_control_header(WriteCursor& w, std::size_t position) {
    if (position + 2 > w.length()) fail(RdpError::Encoding, "patch {}+{} beyond {}", position, 2, w.length());
    // Measured from the header to the end of the cursor, so the body must be complete by now and
    // nothing else may follow it.
    std::size_t len = w.length() - position;
    if (len > 0xFFFF) fail(RdpError::Encoding, "share control pdu too long");
    w.patch_u16_le(position, std::uint16_t(len));
}

ShareControlHeader read_share_control_header(ReadCursor& r) {
    std::uint16_t total = r.read_u16_le();
    // 0x8000 in place of a length marks a flow control PDU of 8 bytes: this marker, the type and 5
    // more.
    if (total == 0x8000) {
        std::uint8_t type = r.read_u8();
        r.skip(5);
        return {type};
    }
    if (total < 4) fail(RdpError::Protocol, "unexpected share control length: {}", total);
    std::uint16_t type = r.read_u16_le() & 0x000F;
    // With a length of 4 the header ends after the type and there is no source field to skip.
    if (total >= 6) r.skip(2);
    return {type};
}

ShareDataHeader read_share_data_header(ReadCursor& r) {
    r.skip(4);
    r.skip(1);
    r.skip(1);
    r.skip(2);
    ShareDataHeader h;
    h.pdu_type2 = r.read_u8();
    h.compression_flags = r.read_u8();
    h.compressed_length = r.read_u16_le();
    return h;
}

BulkOutput read_data_pdu_body(ReadCursor& r, const ShareDataHeader& h, BulkContext& bulk) {
    // A flush or a move to the front acts on the history also where the body
    // itself went uncompressed (it would have grown): the next matches count on it.
    if (!(h.compression_flags & PACKET_COMPRESSED)) return bulk::decompress(bulk, r.rest(), h.compression_flags);
    // The length counts the 18 header bytes as well, so 17 or less would wrap the subtraction
    // below; 18 gives an empty slice and 100 takes 82 bytes.
    if (h.compressed_length <= 17) fail(RdpError::Protocol, "compressed data pdu too short: {}", h.compressed_length);
    ByteView data = r.read_slice(h.compressed_length - 18u);
    return bulk::decompress(bulk, data, h.compression_flags);
}

}  // namespace velmora::rdp::pdu
