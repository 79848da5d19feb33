// The ASN.1 the connection sequence needs: ALIGNED PER (GCC, MCS domain
// PDUs), BER triplets (MCS connect) and a DER reader (X.509 certificates).
// All integers on the wire are big-endian.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "protocol/rdp/core/cursor.hpp"

namespace velmora::rdp {

namespace per {

using ObjectId = std::array<std::uint8_t, 6>;

std::uint8_t read_number_of_sets(ReadCursor& r);
std::uint16_t read_length(ReadCursor& r);
std::uint32_t read_integer(ReadCursor& r);
std::uint16_t read_integer16(ReadCursor& r, std::uint16_t lower_bound);
std::uint8_t read_enumerated(ReadCursor& r, std::uint8_t count);
ByteView read_octet_string(ReadCursor& r, std::size_t lower_bound);
void read_object_identifier(ReadCursor& r, const ObjectId& expected);

void write_length(WriteCursor& w, std::uint16_t length);
// value - lower_bound as two bytes; the MCS builders carry user ids this way.
void write_integer16(WriteCursor& w, std::uint32_t value, std::uint16_t lower_bound);
void write_octet_string(WriteCursor& w, ByteView bytes, std::size_t lower_bound);
void write_numeric_string(WriteCursor& w, std::string_view digits, std::size_t lower_bound);
void write_object_identifier(WriteCursor& w, const ObjectId& arcs);

}  // namespace per

namespace ber {

Bytes encode_length(std::size_t length);
Bytes encode_integer(std::uint32_t value);
Bytes encode_identified(ByteView identifier, ByteView content);

class BerReader {
public:
    explicit BerReader(ByteView data) : cur_(data) {}
    // The content of the next element, which must carry `expected` as identifier.
    ByteView read_identified(ByteView expected);
    std::size_t remaining() const noexcept { return cur_.remaining(); }

private:
    ReadCursor cur_;
};

}  // namespace ber

namespace der {

struct DerElement {
    std::uint8_t tag = 0;
    ByteView content;
    ByteView raw;
};

class DerReader {
public:
    explicit DerReader(ByteView data) : cur_(data) {}
    DerElement next_element();
    // The next element, consumed even when its tag differs from `tag`.
    DerElement expect(std::uint8_t tag);
    std::size_t remaining() const noexcept { return cur_.remaining(); }

private:
    ReadCursor cur_;
};

}  // namespace der

}  // namespace velmora::rdp
