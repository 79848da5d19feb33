// Bounds-checked byte reader and growable byte writer of every RDP parser and
// builder. Reads are inline (hot in every decoder); failures are out of line.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "protocol/rdp/core/error.hpp"

namespace velmora::rdp {

static_assert(std::endian::native == std::endian::little, "the cursors read little-endian fields with plain loads");

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

class ReadCursor {
public:
    ReadCursor() = default;
    explicit ReadCursor(ByteView data) : base_(data.data()), cur_(data.data()), rem_(data.size()) {}
    ReadCursor(const std::uint8_t* data, std::size_t len) : base_(data), cur_(data), rem_(len) {}

    std::size_t position() const noexcept { return std::size_t(cur_ - base_); }
    std::size_t remaining() const noexcept { return rem_; }
    std::size_t length() const noexcept { return position() + rem_; }

    // The remaining count is kept on its own (not as length - position) so the
    // compiler can drop the checks that an earlier check already covers.
    void ensure(std::size_t n) const {
        if (n > rem_) [[unlikely]] fail_underrun(n, rem_);
    }
    std::uint8_t read_u8() {
        ensure(1);
        std::uint8_t v = *cur_;
        advance(1);
        return v;
    }
    std::uint8_t peek_u8() const {
        ensure(1);
        return *cur_;
    }
    std::uint16_t read_u16_le() {
        ensure(2);
        std::uint16_t v;
        std::memcpy(&v, cur_, 2);
        advance(2);
        return v;
    }
    std::uint32_t read_u32_le() {
        ensure(4);
        std::uint32_t v;
        std::memcpy(&v, cur_, 4);  // one load; the host is little-endian
        advance(4);
        return v;
    }
    std::uint16_t read_u16_be() {
        ensure(2);
        std::uint16_t v = std::uint16_t((cur_[0] << 8) | cur_[1]);
        advance(2);
        return v;
    }
    std::uint32_t read_u32_be() {
        ensure(4);
        std::uint32_t v = (std::uint32_t(cur_[0]) << 24) | (std::uint32_t(cur_[1]) << 16) |
                          (std::uint32_t(cur_[2]) << 8) | cur_[3];
        advance(4);
        return v;
    }
    ByteView read_slice(std::size_t n) {
        ensure(n);
        ByteView v(cur_, n);
        advance(n);
        return v;
    }
    Bytes read_vec(std::size_t n) {
        auto v = read_slice(n);
        return Bytes(v.begin(), v.end());
    }
    ReadCursor sub_cursor(std::size_t n) {
        auto v = read_slice(n);
        return ReadCursor(v);
    }
    void skip(std::size_t n) {
        ensure(n);
        advance(n);
    }
    ByteView rest() const noexcept { return ByteView(cur_, rem_); }

private:
    void advance(std::size_t n) noexcept {
        cur_ += n;
        rem_ -= n;
    }

    const std::uint8_t* base_ = nullptr;
    const std::uint8_t* cur_ = nullptr;
    std::size_t rem_ = 0;
};

class WriteCursor {
public:
    WriteCursor() = default;
    static WriteCursor with_capacity(std::size_t n) {
        WriteCursor w;
        w.buf_.reserve(n);
        return w;
    }

    std::size_t length() const noexcept { return buf_.size(); }
    const Bytes& bytes() const noexcept { return buf_; }
    Bytes take() { return std::move(buf_); }

    void write_u8(std::uint8_t v) { buf_.push_back(v); }
    void write_u16_le(std::uint16_t v) {
        std::uint8_t b[2] = {std::uint8_t(v), std::uint8_t(v >> 8)};
        append(b, 2);
    }
    void write_u32_le(std::uint32_t v) {
        std::uint8_t b[4] = {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
        append(b, 4);
    }
    void write_u16_be(std::uint16_t v) {
        std::uint8_t b[2] = {std::uint8_t(v >> 8), std::uint8_t(v)};
        append(b, 2);
    }
    void write_u32_be(std::uint32_t v) {
        std::uint8_t b[4] = {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
        append(b, 4);
    }
    void write_slice(ByteView bytes) { append(bytes.data(), bytes.size()); }
    void write_zeros(std::size_t n) { buf_.resize(buf_.size() + n, 0); }
    // UTF-8 text as UTF-16LE code units, surrogate pairs above the BMP; no
    // prefix, no terminator. Ill-formed UTF-8 becomes U+FFFD.
    void write_utf16_le(std::string_view text);
    // The text as UTF-16LE, zero-filled to exactly `size` bytes.
    void write_utf16_le_padded(std::string_view text, std::size_t size);
    void patch_u16_le(std::size_t offset, std::uint16_t v);
    // Big-endian and one-byte patches of the TPKT and X.224 headers.
    void patch_u16_be(std::size_t offset, std::uint16_t v);
    void patch_u8(std::size_t offset, std::uint8_t v);

private:
    // Grown, then copied into: where each write is an insert at the end, gcc 12
    // at -O3 follows the insert's no-growth branch after a growth that left no
    // room and warns of an overflow there; that branch is never taken.
    void append(const std::uint8_t* p, std::size_t n) {
        if (n == 0) return;
        const std::size_t at = buf_.size();
        buf_.resize(at + n);
        std::memcpy(buf_.data() + at, p, n);
    }

    Bytes buf_;
};

}  // namespace velmora::rdp
