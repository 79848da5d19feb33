/*
 * Turns byte spans into tagged elements and back. Reading goes through read_tlv, which moves one
 * position forward and returns a view into the caller's bytes, so those bytes must outlive the
 * result. Free functions and decode_oid then interpret the content. Writing builds content octets
 * first and passes them to write_tlv, which appends to one growing buffer. Malformed input is
 * reported as a Decode error.
 */
#include "protocol/snmp/ber.hpp"

#include <fmt/format.h>

#include "protocol/snmp/error.hpp"

namespace velmora::snmp {

// A throw can leave the position past the tag or length already read, so a failed reader is not at
// an element boundary.
Tlv BerReader::read_tlv() {
    if (pos_ >= data_.size()) throw SnmpError::decode("insufficient data: reading tag");
    std::uint8_t tag = data_[pos_++];
    if (pos_ >= data_.size()) throw SnmpError::decode("insufficient data: reading length");
    std::uint8_t first = data_[pos_++];
    std::size_t len = first;
    if (first & 0x80) {
        std::size_t n = first & 0x7F;
        // A count of 0 is the indefinite form; with at most 4 octets the length stays within 32
        // bits.
        if (n == 0 || n > 4) throw SnmpError::decode(fmt::format("unsupported length octet count: {}", n));
        if (data_.size() - pos_ < n) throw SnmpError::decode("insufficient data: reading long-form length");
        len = 0;
        for (std::size_t i = 0; i < n; ++i) len = (len << 8) | data_[pos_++];
    }
    // Compared with what remains, because adding len to pos_ could wrap where size_t is 32 bits.
    if (len > data_.size() - pos_)
        throw SnmpError::decode(fmt::format("insufficient data: declared length {} exceeds remaining bytes", len));
    Tlv tlv{tag, data_.subspan(pos_, len)};
    pos_ += len;
    return tlv;
}

// The element is consumed before its tag is compared, so a mismatch does not leave it available
// for a second try.
ByteView BerReader::expect_tlv(std::uint8_t tag) {
    Tlv tlv = read_tlv();
    if (tlv.tag != tag) throw SnmpError::decode(fmt::format("expected tag 0x{:02X}, got 0x{:02X}", tag, tlv.tag));
    return tlv.content;
}

std::int64_t BerReader::read_integer() { return integer_content(expect_tlv(0x02)); }

Oid BerReader::decode_oid(ByteView content) {
    if (content.empty()) throw SnmpError::decode("OID content is empty");
    Oid oid;
    std::uint32_t sub = 0;
    bool first = true;
    for (std::uint8_t b : content) {
        sub = (sub << 7) | (b & 0x7F);
        if (b & 0x80) continue;
        if (first) {
            // The first subidentifier packs two arcs as 40 * first + second: 43 gives 1.3. From 80
            // up the first arc is 2, so 180 gives 2.100.
            if (sub < 40) {
                oid.arcs = {0, sub};
            } else if (sub < 80) {
                oid.arcs = {1, sub - 40};
            } else {
                oid.arcs = {2, sub - 80};
            }
            first = false;
        } else {
            oid.arcs.push_back(sub);
        }
        sub = 0;
    }
    // An unfinished last subidentifier is dropped.
    return oid;
}

std::int64_t integer_content(ByteView content) noexcept {
    if (content.empty()) return 0;
    if (content.size() > 8) content = content.subspan(content.size() - 8);
    // Starting from all ones extends a negative sign: FF 7F becomes -129, not 65407.
    std::uint64_t v = (content[0] & 0x80) ? ~std::uint64_t{0} : 0;
    for (std::uint8_t b : content) v = (v << 8) | b;
    return static_cast<std::int64_t>(v);
}

std::uint64_t unsigned_content(ByteView content) noexcept {
    std::uint64_t v = 0;
    for (std::uint8_t b : content) v = (v << 8) | b;
    return v;
}

void BerWriter::write_tlv(std::uint8_t tag, ByteView content) {
    buf_.push_back(tag);
    std::size_t len = content.size();
    if (len < 128) {
        buf_.push_back(static_cast<std::uint8_t>(len));
    } else {
        // Long form: 300 is 0x012C, needs two octets, and goes out as 82 01 2C.
        std::uint8_t n = 0;
        for (std::size_t l = len; l; l >>= 8) ++n;
        buf_.push_back(0x80 | n);
        for (int i = n - 1; i >= 0; --i) buf_.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
    }
    buf_.insert(buf_.end(), content.begin(), content.end());
}

void BerWriter::write_integer(std::int64_t v) {
    std::uint8_t octets[8];
    int n = 8;
    for (int i = 0; i < 8; ++i) octets[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (56 - 8 * i));
    // Drop leading octets that only repeat the sign of the next one.
    int start = 0;
    // Stopping at index 7 keeps one octet for 0 and -1. 128 stays 00 80, since 80 alone would read
    // as -128.
    while (start < 7 && ((octets[start] == 0x00 && !(octets[start + 1] & 0x80)) ||
                         (octets[start] == 0xFF && (octets[start + 1] & 0x80))))
        ++start;
    write_tlv(0x02, ByteView(octets + start, n - start));
}

void BerWriter::write_unsigned(std::uint8_t tag, std::uint64_t v) {
    // The spare zero in front is sent only when the top bit of the value's first octet is set: 200
    // goes out as 00 C8, 127 as 7F.
    std::uint8_t octets[9] = {0};
    for (int i = 0; i < 8; ++i) octets[i + 1] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
    int start = 1;
    while (start < 8 && octets[start] == 0) ++start;
    if (octets[start] & 0x80) --start;
    write_tlv(tag, ByteView(octets + start, 9 - start));
}

namespace {

// Collects 7-bit groups from the low end, then emits them reversed with the top bit on all but the
// last: 840 becomes 86 48. Ten groups cover 64 bits.
void append_subid(std::vector<std::uint8_t>& out, std::uint64_t v) {
    std::uint8_t tmp[10];
    int n = 0;
    do {
        tmp[n++] = static_cast<std::uint8_t>(v & 0x7F);
        v >>= 7;
    } while (v);
    for (int i = n - 1; i >= 0; --i) out.push_back(tmp[i] | (i ? 0x80 : 0));
}

}  // namespace

void BerWriter::write_oid(const Oid& oid) {
    // Fewer than two arcs are written as if the missing ones were 1 and 3.
    std::uint64_t a0 = oid.arcs.size() > 0 ? oid.arcs[0] : 1;
    std::uint64_t a1 = oid.arcs.size() > 1 ? oid.arcs[1] : 3;
    std::vector<std::uint8_t> content;
    content.reserve(oid.arcs.size() + 4);
    append_subid(content, a0 * 40 + a1);
    for (std::size_t i = 2; i < oid.arcs.size(); ++i) append_subid(content, oid.arcs[i]);
    write_tlv(0x06, content);
}

}  // namespace velmora::snmp
