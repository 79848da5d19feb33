// Planar bitmap decoding: optional alpha plane, three colour planes (RGB or
// YCoCg with chroma subsampling), each raw or run-length coded. Output is
// RGBA in stream row order.
#pragma once

#include <cstdint>

#include "protocol/rdp/core/cursor.hpp"

namespace velmora::rdp::planar {

Bytes decompress(ByteView data, std::uint16_t width, std::uint16_t height, bool use_alpha);

// Fills a width x height plane; returns the stream bytes consumed.
std::size_t decompress_plane_rle(ByteView data, std::size_t width, std::size_t height, std::uint8_t* plane);

}  // namespace velmora::rdp::planar
