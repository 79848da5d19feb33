// The subset of BER that SNMP v1/v2c messages use: single-octet tags and
// definite lengths.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "protocol/snmp/value.hpp"

namespace velmora::snmp {

using ByteView = std::span<const std::uint8_t>;

struct Tlv {
    std::uint8_t tag = 0;
    ByteView content;
};

// Reads elements from a slice; a nested element is read by a reader over its
// parent's content, so no declared length can reach past its parent.
class BerReader {
public:
    explicit BerReader(ByteView data) noexcept : data_(data) {}

    Tlv read_tlv();
    ByteView expect_tlv(std::uint8_t tag);
    std::int64_t read_integer();
    static Oid decode_oid(ByteView content);

    bool empty() const noexcept { return pos_ >= data_.size(); }

private:
    ByteView data_;
    std::size_t pos_ = 0;
};

// Big-endian two's complement content of an INTEGER (empty is 0; longer
// than 8 octets keeps the low-order 64 bits).
std::int64_t integer_content(ByteView content) noexcept;
// Unsigned content, low-order 64 bits.
std::uint64_t unsigned_content(ByteView content) noexcept;

class BerWriter {
public:
    void write_tlv(std::uint8_t tag, ByteView content);
    void write_integer(std::int64_t v);
    void write_unsigned(std::uint8_t tag, std::uint64_t v);
    void write_oid(const Oid& oid);

    const std::vector<std::uint8_t>& bytes() const noexcept { return buf_; }
    std::vector<std::uint8_t> take() noexcept { return std::move(buf_); }

private:
    std::vector<std::uint8_t> buf_;
};

}  // namespace velmora::snmp
