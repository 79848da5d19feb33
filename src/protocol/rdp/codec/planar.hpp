// Planar bitmap decoding: optional alpha plane, three colour planes (RGB or
// YCoCg with chroma subsampling), each raw or run-length coded. Output is
// RGBA in stream row order.
#pragma once

#include <cstdint>

#include "protocol/rdp/core/cursor.hpp"

namespace velmora::rdp::planar {

Bytes decompress(ByteView data, std::uint16_t width, std::uint16_t height, bool use_alpha);

// The same into `out`, resized to the bitmap; a buffer kept across calls
// saves the allocation and clearing of a new one. On failure `out` is left
// empty.
void decompress_into(ByteView data, std::uint16_t width, std::uint16_t height, bool use_alpha, Bytes& out);

// Fills a width x height plane; returns the stream bytes consumed.
std::size_t decompress_plane_rle(ByteView data, std::size_t width, std::size_t height, std::uint8_t* plane);

}  // namespace velmora::rdp::planar
