#include "protocol/rdp/core/asn1.hpp"

#include <fmt/ranges.h>

namespace velmora::rdp {

namespace {

// Rust-style lower-case hexadecimal list: [7f, 66].
std::string hex_list(ByteView bytes) {
    std::string out = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("{:02x}", bytes[i]);
    }
    return out + "]";
}

}  // namespace

namespace per {

std::uint8_t read_number_of_sets(ReadCursor& r) { return r.read_u8(); }

std::uint16_t read_length(ReadCursor& r) {
    std::uint8_t first = r.read_u8();
    if (first < 0x80) return first;
    std::uint8_t second = r.read_u8();
    return std::uint16_t(((first & 0x7F) << 8) | second);
}

std::uint32_t read_integer(ReadCursor& r) {
    std::uint8_t len = r.read_u8();
    switch (len) {
    case 1: return r.read_u8();
    case 2: return r.read_u16_be();
    case 4: return r.read_u32_be();
    default: fail(RdpError::Encoding, "per integer length invalid: {}", len);
    }
}

std::uint16_t read_integer16(ReadCursor& r, std::uint16_t lower_bound) {
    std::uint32_t v = std::uint32_t(r.read_u16_be()) + lower_bound;
    if (v > 0xFFFF) fail(RdpError::Encoding, "per integer16 overflow");
    return std::uint16_t(v);
}

std::uint8_t read_enumerated(ReadCursor& r, std::uint8_t count) {
    std::uint8_t v = r.read_u8();
    if (v >= count) fail(RdpError::Encoding, "per enumerated out of range: {} >= {}", v, count);
    return v;
}

ByteView read_octet_string(ReadCursor& r, std::size_t lower_bound) {
    std::size_t len = std::size_t(read_length(r)) + lower_bound;
    return r.read_slice(len);
}

void read_object_identifier(ReadCursor& r, const ObjectId& expected) {
    std::uint8_t len = r.read_u8();
    if (len != 5) fail(RdpError::Encoding, "per oid length invalid: {}", len);
    std::uint8_t first = r.read_u8();
    ObjectId got{std::uint8_t(first >> 4), std::uint8_t(first & 0x0F), r.read_u8(), r.read_u8(), r.read_u8(),
                 r.read_u8()};
    if (got != expected) fail(RdpError::Encoding, "per oid mismatch: [{}]", fmt::join(got, ", "));
}

void write_length(WriteCursor& w, std::uint16_t length) {
    if (length & 0x8000) fail(RdpError::Encoding, "per length overflow: {}", length);
    if (length < 0x80) {
        w.write_u8(std::uint8_t(length));
    } else {
        w.write_u8(std::uint8_t(0x80 | (length >> 8)));
        w.write_u8(std::uint8_t(length));
    }
}

void write_integer16(WriteCursor& w, std::uint32_t value, std::uint16_t lower_bound) {
    if (value < lower_bound) fail(RdpError::Encoding, "per integer16 below minimum: {} < {}", value, lower_bound);
    w.write_u16_be(std::uint16_t(value - lower_bound));
}

namespace {
// Length field of a string: count - bound, refused at 0x10000 or more.
std::uint16_t string_length(std::size_t count, std::size_t lower_bound, const char* too_long) {
    std::size_t field = count - lower_bound;
    if (field >= 0x10000) throw RdpProtocolError(RdpError::Encoding, too_long);
    return std::uint16_t(field);
}
}  // namespace

void write_octet_string(WriteCursor& w, ByteView bytes, std::size_t lower_bound) {
    write_length(w, string_length(bytes.size(), lower_bound, "per octet string too long"));
    w.write_slice(bytes);
}

void write_numeric_string(WriteCursor& w, std::string_view digits, std::size_t lower_bound) {
    write_length(w, string_length(digits.size(), lower_bound, "per numeric string too long"));
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        std::uint8_t hi = std::uint8_t(digits[i]) & 0x0F;
        std::uint8_t lo = i + 1 < digits.size() ? std::uint8_t(digits[i + 1] - 0x30) & 0x0F : 0;
        w.write_u8(std::uint8_t((hi << 4) | lo));
    }
}

void write_object_identifier(WriteCursor& w, const ObjectId& a) {
    w.write_u8(0x05);
    w.write_u8(std::uint8_t((a[0] << 4) | (a[1] & 0x0F)));
    for (int i = 2; i < 6; ++i) w.write_u8(a[i]);
}

}  // namespace per

namespace ber {

Bytes encode_length(std::size_t n) {
    if (n < 0x80) return {std::uint8_t(n)};
    if (n < 0x100) return {0x81, std::uint8_t(n)};
    if (n <= 0xFFFF) return {0x82, std::uint8_t(n >> 8), std::uint8_t(n)};
    return {0x84, std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)};
}

Bytes encode_integer(std::uint32_t v) {
    if (v < 0x100) return {0x02, 0x01, std::uint8_t(v)};
    if (v <= 0xFFFF) return {0x02, 0x03, 0x00, std::uint8_t(v >> 8), std::uint8_t(v)};
    return {0x02, 0x04, std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
}

Bytes encode_identified(ByteView identifier, ByteView content) {
    Bytes len = encode_length(content.size());
    Bytes out;
    out.reserve(identifier.size() + len.size() + content.size());
    out.insert(out.end(), identifier.begin(), identifier.end());
    out.insert(out.end(), len.begin(), len.end());
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

namespace {
ByteView need(ReadCursor& c, std::size_t n) {
    if (c.remaining() < n) fail(RdpError::Underrun, "ber need {} bytes, have {}", n, c.remaining());
    return c.read_slice(n);
}
}  // namespace

ByteView BerReader::read_identified(ByteView expected) {
    ByteView got = need(cur_, expected.size());
    if (!std::equal(got.begin(), got.end(), expected.begin(), expected.end()))
        fail(RdpError::Encoding, "ber expected identifier {}, got {}", hex_list(expected), hex_list(got));
    std::uint8_t first = need(cur_, 1)[0];
    std::size_t len = first;
    if (first >= 0x80) {
        std::size_t n = first & 0x7F;
        if (n < 1 || n > 4) fail(RdpError::Encoding, "ber length octet count invalid: {}", n);
        len = 0;
        for (auto b : need(cur_, n)) len = (len << 8) | b;
    }
    return need(cur_, len);
}

}  // namespace ber

namespace der {

namespace {
ByteView need(ReadCursor& c, std::size_t n) {
    if (c.remaining() < n) fail(RdpError::Underrun, "der need {} bytes, have {}", n, c.remaining());
    return c.read_slice(n);
}
}  // namespace

DerElement DerReader::next_element() {
    std::size_t start = cur_.position();
    ByteView all = cur_.rest();
    std::uint8_t tag = need(cur_, 1)[0];
    if ((tag & 0x1F) == 0x1F) fail(RdpError::Encoding, "der multi-byte tag not supported");
    std::uint8_t first = need(cur_, 1)[0];
    std::size_t len = first;
    if (first >= 0x80) {
        std::size_t n = first & 0x7F;
        if (n < 1 || n > 4) fail(RdpError::Encoding, "der length octet count invalid: {}", n);
        len = 0;
        for (auto b : need(cur_, n)) len = (len << 8) | b;
    }
    ByteView content = need(cur_, len);
    return DerElement{tag, content, all.first(cur_.position() - start)};
}

DerElement DerReader::expect(std::uint8_t tag) {
    DerElement e = next_element();
    if (e.tag != tag) fail(RdpError::Encoding, "der expected tag 0x{:02x}, got 0x{:02x}", tag, e.tag);
    return e;
}

}  // namespace der

}  // namespace velmora::rdp
