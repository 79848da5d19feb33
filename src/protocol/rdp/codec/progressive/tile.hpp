// Decoding of one progressive tile block into the tile's state: a first
// pass replaces the coefficients, an upgrade pass refines them; either ends
// with the inverse transform and the tile's RGBA and NV12 planes.
#pragma once

#include <array>
#include <cstdint>

#include "protocol/rdp/codec/progressive/records.hpp"

namespace velmora::rdp::progressive {

struct BandSpan {
    std::uint16_t first, count;
};

// Where the ten sub-bands lie in a plane, with and without reduce-extrapolate.
const std::array<BandSpan, 10>& band_layout(bool reduce_extrapolate);

// Safe to run at once for different tiles with different scratch buffers.
void decode_tile(Tile& tile, const TileBlock& block, const RegionBlock& region, Scratch& scratch, bool bt709);

}  // namespace velmora::rdp::progressive
