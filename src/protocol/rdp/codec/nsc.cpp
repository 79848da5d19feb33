/*
 * Turns a compressed bitmap into RGBA in two stages. decode reads the plane byte counts, loss
 * level and subsampling flag, then unpacks the four planes in stored order, since each starts
 * where the previous one ended. decode_rle expands a run-length coded plane. Only then does the
 * pixel loop combine the planes, so bad plane data fails before the output is allocated.
 */
#include "protocol/rdp/codec/nsc.hpp"

#include <array>
#include <cstring>

#include "protocol/rdp/codec/color.hpp"
#include "protocol/rdp/core/error.hpp"

namespace velmora::rdp::nsc {
namespace {

void decode_rle(ReadCursor& in, std::uint8_t* plane, std::size_t buffer, std::size_t n) {
    std::size_t pos = 0;
    std::size_t left = n;
    while (left > 4) {
        const std::uint8_t value = in.read_u8();
        // With five bytes left this is the last one before the raw tail, so the next input byte
        // belongs to the tail and must not be taken as a repeat.
        if (left == 5 || in.peek_u8() != value) {
            if (pos >= buffer) fail(RdpError::Protocol, "NSCodec RLE literal exceeds plane");
            plane[pos++] = value;
            --left;
            continue;
        }
        in.skip(1);
        std::size_t len = in.read_u8();
        // A short run counts from two: 07 07 03 gives five bytes of 07. A length byte of 0xFF
        // means a 32-bit length follows, used as it is.
        len = len == 0xFF ? in.read_u32_le() : len + 2;
        if (len > left || len > buffer - pos)
            fail(RdpError::Protocol, "NSCodec RLE run {} exceeds remaining {}", len, left);
        std::memset(plane + pos, value, len);
        pos += len;
        left -= len;
    }
    // A run may end inside the last four bytes, so the tail can land past n; the bound is
    // therefore the buffer.
    if (pos + 4 > buffer) fail(RdpError::Protocol, "NSCodec RLE trailer exceeds plane");
    ByteView tail = in.read_slice(4);
    std::memcpy(plane + pos, tail.data(), 4);
}

std::uint8_t clamp255(int v) { return std::uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

}  // namespace

Bytes decode(ByteView data, std::uint16_t width, std::uint16_t height) {
    if (width == 0 || height == 0) fail(RdpError::Protocol, "NSCodec bitmap size is zero");
    check_bitmap_size("NSCodec", width, height);
    ReadCursor in(data);
    std::array<std::uint32_t, 4> counts{};
    for (auto& c : counts) c = in.read_u32_le();
    const int level = in.read_u8();
    const bool subsampled = in.read_u8() != 0;
    in.skip(2);
    if (level == 0 || level > 7) fail(RdpError::Protocol, "NSCodec ColorLossLevel out of range: {}", level);

    const std::size_t w = width, h = height;
    // For 10x5 subsampled, w8 is 16 and h2 is 3: luma takes 80 bytes, each chroma plane 24, alpha
    // 50, and every buffer holds 96.
    const std::size_t w8 = (w + 7) / 8 * 8;
    const std::size_t h2 = (h + 1) / 2;
    const std::size_t buffer = 2 * h2 * w8;
    const std::size_t luma_stride = subsampled ? w8 : w;
    const std::size_t chroma_stride = subsampled ? w8 / 2 : w;
    const std::array<std::size_t, 4> full = subsampled
        ? std::array<std::size_t, 4>{w8 * h, (w8 / 2) * h2, (w8 / 2) * h2, w * h}
        : std::array<std::size_t, 4>{w * h, w * h, w * h, w * h};

    std::array<Bytes, 4> planes;
    for (int p = 0; p < 4; ++p) {
        const std::size_t n = full[std::size_t(p)];
        const std::size_t c = counts[std::size_t(p)];
        if (n > buffer) fail(RdpError::Protocol, "NSCodec plane original length {} exceeds buffer {}", n, buffer);
        Bytes& plane = planes[std::size_t(p)];
        plane.assign(buffer, 0);
        if (c == 0) {
            std::memset(plane.data(), 0xFF, n);
        } else if (c >= n) {
            // Takes all c bytes, though only n are used, so the next plane starts in the right
            // place.
            ByteView raw = in.read_slice(c);
            std::memcpy(plane.data(), raw.data(), n);
        } else {
            ReadCursor rle = in.sub_cursor(c);
            decode_rle(rle, plane.data(), buffer, n);
        }
    }

    const int shift = level - 1;
    const int s = subsampled ? 1 : 0;
    Bytes out(w * h * 4);
    std::uint8_t* o = out.data();
    for (std::size_t y = 0; y < h; ++y) {
        const std::uint8_t* luma = planes[0].data() + y * luma_stride;
        const std::uint8_t* co_row = planes[1].data() + (y >> s) * chroma_stride;
        const std::uint8_t* cg_row = planes[2].data() + (y >> s) * chroma_stride;
        // Alpha rows are w apart even when luma rows are padded to w8.
        const std::uint8_t* alpha = planes[3].data() + y * w;
        for (std::size_t x = 0; x < w; ++x, o += 4) {
            const int Y = luma[x];
            // The shift drops high bits before the sign is read: at level 3, 0x3F becomes 0xFC, or
            // -4.
            const int co = std::int8_t(std::uint8_t(co_row[x >> s] << shift));
            const int cg = std::int8_t(std::uint8_t(cg_row[x >> s] << shift));
            o[0] = clamp255(Y + co - cg);
            o[1] = clamp255(Y + cg);
            o[2] = clamp255(Y - co - cg);
            o[3] = alpha[x];
        }
    }
    return out;
}

}  // namespace velmora::rdp::nsc
