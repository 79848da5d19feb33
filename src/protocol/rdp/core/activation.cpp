#include "protocol/rdp/core/activation.hpp"

#include "protocol/rdp/core/pdu.hpp"

namespace velmora::rdp::activation {

namespace {

std::uint16_t last(std::uint16_t n) { return n ? std::uint16_t(n - 1) : 0; }

void write_desktop_rect(WriteCursor& w, std::uint16_t width, std::uint16_t height) {
    w.write_u16_le(0);
    w.write_u16_le(0);
    w.write_u16_le(last(width));
    w.write_u16_le(last(height));
}

}  // namespace

DemandActive parse_demand_active(ReadCursor& r) {
    DemandActive d;
    d.share_id = r.read_u32_le();
    std::uint16_t source_len = r.read_u16_le();
    std::uint16_t combined = r.read_u16_le();
    r.skip(source_len);
    if (combined <= 3) fail(RdpError::Protocol, "unexpected Demand Active capability set length: {}", combined);
    ReadCursor caps = r.sub_cursor(combined);
    std::uint16_t count = caps.read_u16_le();
    caps.read_u16_le();
    d.capabilities = capabilities::parse_server_capability_sets(caps, count);
    return d;
}

Bytes build_confirm_active(std::uint32_t share_id, std::uint16_t source, const ClientCapabilityConfig& config) {
    WriteCursor sets = WriteCursor::with_capacity(1024);
    std::uint16_t count = capabilities::write_client_capability_sets(sets, config);
    if (sets.length() > 65531) fail(RdpError::Encoding, "total capability set length overflow");
    WriteCursor w = WriteCursor::with_capacity(sets.length() + 64);
    std::size_t at = pdu::reserve_share_control_header(w, PDUTYPE_CONFIRMACTIVE, source);
    w.write_u32_le(share_id);
    w.write_u16_le(0x03EA);
    w.write_u16_le(6);
    w.write_u16_le(std::uint16_t(sets.length() + 4));
    static constexpr std::uint8_t kSource[6] = {'M', 'S', 'T', 'S', 'C', 0};
    w.write_slice(kSource);
    w.write_u16_le(count);
    w.write_u16_le(0);
    w.write_slice(sets.bytes());
    pdu::finish_share_control_header(w, at);
    return w.take();
}

Bytes build_synchronize(std::uint32_t share_id, std::uint16_t source, std::uint16_t target_user) {
    std::uint8_t body[4] = {1, 0, std::uint8_t(target_user), std::uint8_t(target_user >> 8)};
    return pdu::build_data_pdu(share_id, source, PDUTYPE2_SYNCHRONIZE, body);
}

Bytes build_control(std::uint32_t share_id, std::uint16_t source, std::uint16_t action) {
    std::uint8_t body[8] = {std::uint8_t(action), std::uint8_t(action >> 8), 0, 0, 0, 0, 0, 0};
    return pdu::build_data_pdu(share_id, source, PDUTYPE2_CONTROL, body);
}

Bytes build_persistent_key_list(std::uint32_t share_id, std::uint16_t source, const PersistentKeyLists& keys) {
    std::size_t total = 0;
    for (const auto& list : keys) {
        if (list.size() > 0xFFFF) fail(RdpError::Encoding, "too many persistent bitmap cache entries: {}", list.size());
        total += list.size();
    }
    WriteCursor w = WriteCursor::with_capacity(24 + 8 * total);
    for (int pass = 0; pass < 2; ++pass)
        for (const auto& list : keys) w.write_u16_le(std::uint16_t(list.size()));
    w.write_u8(0x03);  // PERSIST_FIRST_PDU | PERSIST_LAST_PDU
    w.write_u8(0);
    w.write_u16_le(0);
    for (const auto& list : keys)
        for (std::uint64_t k : list) {
            w.write_u32_le(std::uint32_t(k));
            w.write_u32_le(std::uint32_t(k >> 32));
        }
    return pdu::build_data_pdu(share_id, source, PDUTYPE2_BITMAPCACHE_PERSISTENT_LIST, w.bytes());
}

Bytes build_font_list(std::uint32_t share_id, std::uint16_t source) {
    std::uint8_t body[8] = {0, 0, 0, 0, 0x03, 0, 50, 0};
    return pdu::build_data_pdu(share_id, source, PDUTYPE2_FONTLIST, body);
}

Bytes build_refresh_rect(std::uint32_t share_id, std::uint16_t source, std::uint16_t width, std::uint16_t height) {
    WriteCursor w;
    w.write_u8(1);
    w.write_zeros(3);
    write_desktop_rect(w, width, height);
    return pdu::build_data_pdu(share_id, source, PDUTYPE2_REFRESH_RECT, w.bytes());
}

Bytes build_suppress_output(std::uint32_t share_id, std::uint16_t source, std::uint8_t allow, std::uint16_t width,
                            std::uint16_t height) {
    WriteCursor w;
    w.write_u8(allow);
    w.write_zeros(3);
    if (allow) write_desktop_rect(w, width, height);
    return pdu::build_data_pdu(share_id, source, PDUTYPE2_SUPPRESS_OUTPUT, w.bytes());
}

Bytes build_shutdown_request(std::uint32_t share_id, std::uint16_t source) {
    return pdu::build_data_pdu(share_id, source, PDUTYPE2_SHUTDOWN_REQUEST, {});
}

Bytes build_frame_acknowledge(std::uint32_t share_id, std::uint16_t source, std::uint32_t frame_id) {
    std::uint8_t body[4] = {std::uint8_t(frame_id), std::uint8_t(frame_id >> 8), std::uint8_t(frame_id >> 16),
                            std::uint8_t(frame_id >> 24)};
    return pdu::build_data_pdu(share_id, source, PDUTYPE2_FRAME_ACKNOWLEDGE, body);
}

}  // namespace velmora::rdp::activation
