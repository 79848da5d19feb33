// NSCodec bitmaps: four planes (luma, orange and green chroma, alpha), each
// raw, run-length coded or absent; YCoCg to RGBA.
#pragma once

#include <cstdint>

#include "protocol/rdp/core/cursor.hpp"

namespace velmora::rdp::nsc {

// RGBA rows in plane order (the planes' first row first).
Bytes decode(ByteView data, std::uint16_t width, std::uint16_t height);

}  // namespace velmora::rdp::nsc
