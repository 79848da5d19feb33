#include "protocol/rdp/codec/zgfx.hpp"

#include <array>
#include <cstring>

#include "protocol/rdp/codec/bitstream.hpp"

namespace velmora::rdp {

namespace {

struct Token {
    std::uint8_t prefix_len;
    std::uint16_t prefix;
    std::uint8_t value_bits;
    bool match;
    std::uint32_t base;
};

// The token table of the RDP 8.0 bulk compressor, in its published order.
constexpr Token kTokens[40] = {
    {1, 0b0, 8, false, 0},
    {5, 0b10001, 5, true, 0},
    {5, 0b10010, 7, true, 32},
    {5, 0b10011, 9, true, 160},
    {5, 0b10100, 10, true, 672},
    {5, 0b10101, 12, true, 1696},
    {5, 0b11000, 0, false, 0x00},
    {5, 0b11001, 0, false, 0x01},
    {6, 0b101100, 14, true, 5792},
    {6, 0b101101, 15, true, 22176},
    {6, 0b110100, 0, false, 0x02},
    {6, 0b110101, 0, false, 0x03},
    {6, 0b110110, 0, false, 0xFF},
    {7, 0b1011100, 18, true, 54944},
    {7, 0b1011101, 20, true, 317088},
    {7, 0b1101110, 0, false, 0x04},
    {7, 0b1101111, 0, false, 0x05},
    {7, 0b1110000, 0, false, 0x06},
    {7, 0b1110001, 0, false, 0x07},
    {7, 0b1110010, 0, false, 0x08},
    {7, 0b1110011, 0, false, 0x09},
    {7, 0b1110100, 0, false, 0x0A},
    {7, 0b1110101, 0, false, 0x0B},
    {7, 0b1110110, 0, false, 0x3A},
    {7, 0b1110111, 0, false, 0x3B},
    {7, 0b1111000, 0, false, 0x3C},
    {7, 0b1111001, 0, false, 0x3D},
    {7, 0b1111010, 0, false, 0x3E},
    {7, 0b1111011, 0, false, 0x3F},
    {7, 0b1111100, 0, false, 0x40},
    {7, 0b1111101, 0, false, 0x80},
    {8, 0b10111100, 20, true, 1365664},
    {8, 0b10111101, 21, true, 2414240},
    {8, 0b11111100, 0, false, 0x0C},
    {8, 0b11111101, 0, false, 0x38},
    {8, 0b11111110, 0, false, 0x39},
    {8, 0b11111111, 0, false, 0x66},
    {9, 0b101111100, 22, true, 4511392},
    {9, 0b101111101, 23, true, 8705696},
    {9, 0b101111110, 24, true, 17094304},
};

// The first table entry whose prefix starts each 9-bit pattern; -1 for the
// two patterns no entry covers. Trying the entries in order gives the same.
const std::array<std::int8_t, 512>& prefix_index() {
    static const std::array<std::int8_t, 512> table = [] {
        std::array<std::int8_t, 512> t;
        t.fill(-1);
        for (unsigned v = 0; v < 512; ++v)
            for (int i = 0; i < 40; ++i)
                if ((v >> (9 - kTokens[i].prefix_len)) == kTokens[i].prefix) {
                    t[v] = std::int8_t(i);
                    break;
                }
        return t;
    }();
    return table;
}

// Bits of a segment with the count still to decode guarding every read.
class Bits {
public:
    Bits(ByteView data, std::size_t count) : bs_(data), left_(count) {}
    std::uint32_t read(unsigned n) {
        if (n > left_) fail(RdpError::Protocol, "zgfx bit stream exhausted");
        left_ -= n;
        return bs_.read(n);
    }
    std::uint32_t peek9() const { return bs_.peek32() >> 23; }
    std::size_t left() const { return left_; }
    std::size_t position() const { return bs_.position(); }
    // Drops the rest of the current byte (within the bits to decode).
    void align() {
        std::size_t drop = (8 - (bs_.position() & 7)) & 7;
        if (drop > left_) drop = left_;
        bs_.skip(drop);
        left_ -= drop;
    }
    void skip_bytes(std::size_t n) {
        bs_.skip(n * 8);
        left_ -= n * 8;
    }

private:
    BitStream bs_;
    std::size_t left_;
};

}  // namespace

void ZgfxContext::history_write(ByteView bytes) {
    if (bytes.size() >= kHistory) {
        // Only the last kHistory bytes survive; the position ends where it would have.
        std::size_t end = (pos_ + bytes.size()) % kHistory;
        ByteView tail = bytes.subspan(bytes.size() - kHistory);
        std::size_t first = kHistory - end;
        std::memcpy(history_.data() + end, tail.data(), first);
        std::memcpy(history_.data(), tail.data() + first, end);
        pos_ = end;
        return;
    }
    std::size_t first = std::min(bytes.size(), kHistory - pos_);
    std::memcpy(history_.data() + pos_, bytes.data(), first);
    std::memcpy(history_.data(), bytes.data() + first, bytes.size() - first);
    pos_ = (pos_ + bytes.size()) % kHistory;
}

void ZgfxContext::copy_match(Bytes& out, std::size_t distance, std::size_t length) {
    std::size_t at = out.size();
    out.resize(at + length);
    std::uint8_t* dst = out.data() + at;
    std::size_t src = (pos_ + kHistory - distance) % kHistory;
    std::size_t direct = std::min(distance, length);
    std::size_t first = std::min(direct, kHistory - src);
    std::memcpy(dst, history_.data() + src, first);
    std::memcpy(dst + first, history_.data(), direct - first);
    // Longer than the distance: the bytes just produced repeat, in doubling runs.
    for (std::size_t done = direct; done < length;) {
        std::size_t n = std::min(done, length - done);
        std::memcpy(dst + done, dst, n);
        done += n;
    }
    history_write(ByteView(dst, length));
}

Bytes ZgfxContext::decompress_segment(ByteView segment) {
    if (segment.size() < 2) fail(RdpError::Protocol, "zgfx segment too short: {}", segment.size());
    std::uint8_t header = segment[0];
    if (!(header & 0x20)) {
        ByteView data = segment.subspan(1);
        if (data.size() > kSegmentMax) fail(RdpError::Protocol, "zgfx uncompressed segment too large: {}", data.size());
        history_write(data);
        return Bytes(data.begin(), data.end());
    }
    ByteView stream = segment.subspan(1, segment.size() - 2);
    std::size_t padding = segment.back();
    std::size_t total = 8 * stream.size();
    if (padding > total) fail(RdpError::Protocol, "zgfx invalid padding bit count: {} > {}", padding, total);
    Bits bits(stream, total - padding);
    const auto& index = prefix_index();
    Bytes out;
    while (bits.left() > 0) {
        std::uint32_t peek = bits.peek9();
        int i = index[peek];
        if (i < 0) {
            if (bits.left() < 9) fail(RdpError::Protocol, "zgfx bit stream exhausted");
            fail(RdpError::Protocol, "zgfx unknown prefix code: {}", peek);
        }
        const Token& t = kTokens[i];
        bits.read(t.prefix_len);
        std::uint32_t value = t.base + bits.read(t.value_bits);
        if (!t.match) {
            history_put(std::uint8_t(value));
            if (out.size() >= kSegmentMax) fail(RdpError::Protocol, "zgfx decompressed output exceeds segment limit");
            out.push_back(std::uint8_t(value));
            continue;
        }
        if (value > 0) {
            std::size_t length = 3;
            if (bits.read(1)) {
                unsigned n = 0;
                while (bits.read(1)) {
                    if (++n == 15) fail(RdpError::Protocol, "zgfx match length out of range: {}", 131072);
                }
                length = (std::size_t(1) << (n + 2)) + bits.read(n + 2);
            }
            if (out.size() + length > kSegmentMax) fail(RdpError::Protocol, "zgfx match length exceeds segment limit");
            if (value > kHistory) fail(RdpError::Protocol, "zgfx match distance exceeds history buffer: {}", value);
            copy_match(out, value, length);
            continue;
        }
        std::size_t count = bits.read(15);
        bits.align();
        if (out.size() + count > kSegmentMax) fail(RdpError::Protocol, "zgfx literal data exceeds segment limit");
        if (count > bits.left() / 8) fail(RdpError::Protocol, "zgfx literal data exceeds remaining bits");
        std::size_t at = bits.position() / 8;
        if (at + count > stream.size())
            fail(RdpError::Protocol, "zgfx literal data out of bounds: {}+{} > {}", at, count, stream.size());
        ByteView run = stream.subspan(at, count);
        out.insert(out.end(), run.begin(), run.end());
        history_write(run);
        bits.skip_bytes(count);
    }
    return out;
}

namespace zgfx {

Bytes decompress(ZgfxContext& ctx, ByteView data) {
    ReadCursor r(data);
    std::uint8_t descriptor = r.read_u8();
    if (descriptor == 0xE0) return ctx.decompress_segment(r.rest());
    if (descriptor != 0xE1) fail(RdpError::Protocol, "unknown zgfx descriptor: 0x{:02x}", descriptor);
    std::uint16_t count = r.read_u16_le();
    std::uint32_t declared = r.read_u32_le();
    if (declared > ZgfxContext::kDeclaredMax) fail(RdpError::Protocol, "zgfx declared size exceeds limit: {}", declared);
    // Not reserved from the declared size: only real output costs memory.
    Bytes out;
    for (std::uint16_t i = 0; i < count; ++i) {
        std::uint32_t size = r.read_u32_le();
        ByteView segment = r.read_slice(size);
        Bytes part = ctx.decompress_segment(segment);
        if (out.empty() && i + 1 == count) {
            out = std::move(part);
        } else {
            out.insert(out.end(), part.begin(), part.end());
        }
        if (out.size() > declared)
            fail(RdpError::Protocol, "zgfx total segment length exceeds declared size: {} > {}", out.size(), declared);
    }
    if (out.size() != declared)
        fail(RdpError::Protocol, "zgfx total segment length mismatch: {} != {}", out.size(), declared);
    return out;
}

}  // namespace zgfx

}  // namespace velmora::rdp
