// JPEG decode/encode and PNG encode over the platform's image libraries.
#pragma once

#include <cstdint>

#include "protocol/rdp/core/cursor.hpp"

namespace velmora::rdp {

namespace jpeg {

// RGBA with A = 255, bottom row first. The header is read first: a picture of
// another size than expected is refused before any pixel buffer exists.
Bytes decode(ByteView data, std::uint16_t width, std::uint16_t height);

// RGBA, top row first; quality 1 to 100.
Bytes encode(ByteView rgba, std::uint16_t width, std::uint16_t height, int quality);

}  // namespace jpeg

namespace png {

enum class Compression { Default, Fast };

// 8-bit RGBA, not interlaced; input RGBA top row first.
Bytes encode_with(ByteView rgba, std::uint16_t width, std::uint16_t height, Compression compression);

}  // namespace png
}  // namespace velmora::rdp
