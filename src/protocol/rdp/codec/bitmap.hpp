// Bitmap updates: the rectangle list of a (slow- or fast-path) bitmap update,
// and the single-bitmap decoder shared with the bitmap cache.
#pragma once

#include <cstdint>
#include <vector>

#include "protocol/rdp/codec/color.hpp"
#include "protocol/rdp/core/cursor.hpp"

namespace velmora::rdp {

struct BitmapRect {
    std::uint16_t left = 0;
    std::uint16_t top = 0;
    std::uint16_t right = 0;   // inclusive
    std::uint16_t bottom = 0;  // inclusive
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    Bytes rgba;  // width x height x 4, bottom row first as on the wire
};

namespace bitmap {

inline constexpr std::uint16_t BITMAP_COMPRESSION = 0x0001;
inline constexpr std::uint16_t NO_BITMAP_COMPRESSION_HDR = 0x0400;

// Reads from the rectangle count on. Any failing rectangle fails the whole
// update; nothing decoded before it is returned.
std::vector<BitmapRect> parse_bitmap_update(ReadCursor& cursor, const Palette& palette);

// Raw, interleaved RLE (below 32 bpp) or planar (32 bpp, alpha ignored).
Bytes decode(ByteView data, std::uint16_t width, std::uint16_t height, std::uint16_t bpp, bool compressed,
             const Palette& palette);

}  // namespace bitmap
}  // namespace velmora::rdp
