#include "protocol/rdp/core/autodetect.hpp"

#include "protocol/rdp/core/security.hpp"

namespace velmora::rdp::autodetect {

namespace {

constexpr std::uint16_t SEC_TRANSPORT_REQ = 0x0002;
constexpr std::uint16_t SEC_TRANSPORT_RSP = 0x0004;
constexpr std::uint16_t SEC_AUTODETECT_REQ = 0x1000;
constexpr std::uint16_t SEC_AUTODETECT_RSP = 0x2000;
constexpr std::uint16_t SEC_HEARTBEAT = 0x4000;

void write_response_header(WriteCursor& w, std::uint8_t length, std::uint16_t sequence, std::uint16_t type) {
    security::write_header(w, SEC_AUTODETECT_RSP);
    w.write_u8(length);
    w.write_u8(0x01);  // TYPE_ID_AUTODETECT_RESPONSE
    w.write_u16_le(sequence);
    w.write_u16_le(type);
}

std::optional<Bytes> request(AutoDetectState& s, ReadCursor& r, Clock::time_point now) {
    std::uint8_t len = r.read_u8();
    std::uint8_t type_id = r.read_u8();
    std::uint16_t seq = r.read_u16_le();
    std::uint16_t type = r.read_u16_le();
    if (type_id != 0x00) fail(RdpError::Protocol, "unexpected auto-detect request header type: 0x{:02x}", type_id);
    switch (type) {
        case 0x0001:
        case 0x1001: expect_header_length(0x06, len); return build_rtt_response(seq);
        case 0x0002:
            expect_header_length(0x08, len);
            s.byte_count += read_measure_payload(r);
            return std::nullopt;
        case 0x0014:
        case 0x0114:
        case 0x1014:
            expect_header_length(0x06, len);
            s.started_at = now;
            s.byte_count = 0;
            return std::nullopt;
        case 0x002B:
            expect_header_length(0x08, len);
            s.byte_count += read_measure_payload(r);
            return build_bandwidth_results(s, seq, 0x0003, now);
        case 0x0429:
        case 0x0629: expect_header_length(0x06, len); return build_bandwidth_results(s, seq, 0x000B, now);
        case 0x0840:
        case 0x0880:
            expect_header_length(0x0E, len);
            r.skip(8);
            return std::nullopt;
        case 0x08C0:
            expect_header_length(0x12, len);
            r.skip(12);
            return std::nullopt;
        default: fail(RdpError::Protocol, "unknown auto-detect request type: 0x{:04x}", type);
    }
}

void response(ReadCursor& r) {
    std::uint8_t len = r.read_u8();
    std::uint8_t type_id = r.read_u8();
    r.read_u16_le();
    std::uint16_t type = r.read_u16_le();
    if (type_id != 0x01) fail(RdpError::Protocol, "unexpected auto-detect response header type: 0x{:02x}", type_id);
    if (type != 0x0018) fail(RdpError::Protocol, "client received unexpected auto-detect response type: 0x{:04x}", type);
    expect_header_length(0x0E, len);
    r.skip(8);
}

}  // namespace

Bytes build_rtt_response(std::uint16_t sequence) {
    WriteCursor w = WriteCursor::with_capacity(10);
    write_response_header(w, 0x06, sequence, 0x0000);
    return w.take();
}

Bytes build_bandwidth_results(AutoDetectState& s, std::uint16_t sequence, std::uint16_t response_type,
                              Clock::time_point now) {
    auto start = s.started_at;
    s.started_at.reset();
    if (!start) fail(RdpError::Protocol, "received bandwidth measure stop without a start");
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - *start).count();
    std::uint32_t delta = ms < 0 ? 0 : ms > 0xFFFFFFFFLL ? 0xFFFFFFFFu : std::uint32_t(ms);
    WriteCursor w = WriteCursor::with_capacity(18);
    write_response_header(w, 0x0E, sequence, response_type);
    w.write_u32_le(delta);
    w.write_u32_le(s.byte_count);
    return w.take();
}

std::uint16_t read_measure_payload(ReadCursor& r) {
    std::uint16_t n = r.read_u16_le();
    r.skip(n);
    return n;
}

void expect_header_length(std::uint8_t expected, std::uint8_t actual) {
    if (expected != actual)
        fail(RdpError::Protocol, "unexpected auto-detect header length: expected 0x{:02x} got 0x{:02x}", expected,
             actual);
}

Bytes handle_multitransport_request(ReadCursor& r) {
    std::uint32_t id = r.read_u32_le();
    r.read_u16_le();
    r.read_u16_le();
    r.skip(16);
    WriteCursor w = WriteCursor::with_capacity(12);
    security::write_header(w, SEC_TRANSPORT_RSP);
    w.write_u32_le(id);
    w.write_u32_le(0x80004004);  // E_ABORT: no UDP transport
    return w.take();
}

std::optional<Bytes> process(AutoDetectState& state, ByteView data, Clock::time_point now) {
    ReadCursor r(data);
    std::uint16_t flags = security::read_header(r);
    if (flags & SEC_ENCRYPT)
        fail(RdpError::Protocol, "message channel security header still carries encryption flags: 0x{:04x}", flags);
    if (flags & SEC_AUTODETECT_REQ) return request(state, r, now);
    if (flags & SEC_AUTODETECT_RSP) {
        response(r);
        return std::nullopt;
    }
    if (flags & SEC_HEARTBEAT) {
        r.skip(4);
        return std::nullopt;
    }
    if (flags & SEC_TRANSPORT_REQ) return handle_multitransport_request(r);
    fail(RdpError::Protocol, "message channel received unknown security flags: 0x{:04x}", flags);
}

}  // namespace velmora::rdp::autodetect
