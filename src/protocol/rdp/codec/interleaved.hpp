// Interleaved run-length decoding of compressed bitmaps at 8, 15, 16 and 24
// bits per pixel. The result keeps the native depth (little-endian pixels,
// rows back to back, first decoded row first).
#pragma once

#include <cstdint>

#include "protocol/rdp/core/cursor.hpp"

namespace velmora::rdp::interleaved {

Bytes decompress(ByteView data, std::uint16_t width, std::uint16_t height, std::uint16_t bpp);

}  // namespace velmora::rdp::interleaved
