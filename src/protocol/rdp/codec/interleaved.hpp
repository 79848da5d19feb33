// Interleaved run-length decoding of compressed bitmaps at 8, 15, 16 and 24
// bits per pixel. The result keeps the native depth (little-endian pixels,
// rows back to back, first decoded row first).
#pragma once

#include <cstdint>

#include "protocol/rdp/core/cursor.hpp"

namespace velmora::rdp::interleaved {

Bytes decompress(ByteView data, std::uint16_t width, std::uint16_t height, std::uint16_t bpp);

// The same into `out`, resized to the bitmap; a buffer kept across calls
// saves the allocation and clearing of a new one. On failure `out` is left
// empty.
void decompress_into(ByteView data, std::uint16_t width, std::uint16_t height, std::uint16_t bpp, Bytes& out);

}  // namespace velmora::rdp::interleaved
