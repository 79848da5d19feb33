// Most-significant-bit-first bit reader shared by the bulk decoders. Bytes
// past the end read as zero.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "protocol/rdp/core/cursor.hpp"

namespace velmora::rdp {

class BitStream {
public:
    explicit BitStream(ByteView data) : data_(data.data()), len_(data.size()) {}

    // The 32 bits at the position, the first byte in the highest bits.
    std::uint32_t peek32() const noexcept {
        std::size_t byte = pos_ >> 3;
        unsigned shift = unsigned(pos_ & 7);
        std::uint64_t v = 0;
        if (byte + 8 <= len_) {
            std::memcpy(&v, data_ + byte, 8);
            v = __builtin_bswap64(v);
        } else {
            for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | (byte + i < len_ ? data_[byte + i] : 0);
        }
        return std::uint32_t((v << shift) >> 32);
    }
    // The next n bits (n at most 25) as a number; advances.
    std::uint32_t read(unsigned n) noexcept {
        if (n == 0) return 0;
        std::uint32_t v = peek32() >> (32 - n);
        pos_ += n;
        return v;
    }
    void skip(std::size_t n) noexcept { pos_ += n; }
    std::size_t position() const noexcept { return pos_; }
    std::size_t unread() const noexcept { return pos_ >= len_ * 8 ? 0 : len_ * 8 - pos_; }

    // Length of the run of equal bits (1-bits when `ones`) at the position,
    // at most 32 and at most the unread count; does not advance.
    std::uint32_t leading(bool ones) const noexcept {
        std::uint32_t p = peek32();
        if (ones) p = ~p;
        std::uint32_t n = p == 0 ? 32u : std::uint32_t(std::countl_zero(p));
        std::size_t left = unread();
        return left < n ? std::uint32_t(left) : n;
    }

private:
    const std::uint8_t* data_;
    std::size_t len_;
    std::size_t pos_ = 0;
};

}  // namespace velmora::rdp
