#include "protocol/rdp/codec/bitmap.hpp"

#include "protocol/rdp/codec/interleaved.hpp"
#include "protocol/rdp/codec/planar.hpp"
#include "protocol/rdp/core/error.hpp"

namespace velmora::rdp::bitmap {

Bytes decode(ByteView data, std::uint16_t width, std::uint16_t height, std::uint16_t bpp, bool compressed,
             const Palette& palette) {
    if (!compressed) return color::to_rgba(data, width, height, bpp, palette);
    if (bpp >= 32) return planar::decompress(data, width, height, false);
    // The native bitmap is only a step towards RGBA: one buffer per thread
    // serves every rectangle, unless a very large one would stay held.
    thread_local Bytes native;
    interleaved::decompress_into(data, width, height, bpp, native);
    Bytes rgba = color::to_rgba(native, width, height, bpp, palette);
    if (native.capacity() > (std::size_t(1) << 22)) Bytes().swap(native);
    return rgba;
}

std::vector<BitmapRect> parse_bitmap_update(ReadCursor& cursor, const Palette& palette) {
    const std::uint16_t count = cursor.read_u16_le();
    std::vector<BitmapRect> rects;
    rects.reserve(count);
    for (std::uint16_t i = 0; i < count; ++i) {
        BitmapRect r;
        r.left = cursor.read_u16_le();
        r.top = cursor.read_u16_le();
        r.right = cursor.read_u16_le();
        r.bottom = cursor.read_u16_le();
        r.width = cursor.read_u16_le();
        r.height = cursor.read_u16_le();
        const std::uint16_t bpp = cursor.read_u16_le();
        const std::uint16_t flags = cursor.read_u16_le();
        std::size_t length = cursor.read_u16_le();
        if ((flags & (BITMAP_COMPRESSION | NO_BITMAP_COMPRESSION_HDR)) == BITMAP_COMPRESSION) {
            cursor.skip(2);  // first-row size
            length = cursor.read_u16_le();
            cursor.skip(4);  // scan width, uncompressed size
        }
        ByteView data = cursor.read_slice(length);
        if (r.width == 0 || r.height == 0) fail(RdpError::Protocol, "bitmap rectangle size is zero");
        r.rgba = decode(data, r.width, r.height, bpp, flags & BITMAP_COMPRESSION, palette);
        rects.push_back(std::move(r));
    }
    return rects;
}

}  // namespace velmora::rdp::bitmap
