// RemoteFX messages: header and frame blocks, tilesets of 64x64 tiles
// (entropy decoding, dequantization, inverse DWT, YCbCr to RGB) and the
// rectangles of the region cut from them.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "protocol/rdp/codec/bitmap.hpp"
#include "protocol/rdp/codec/region.hpp"
#include "protocol/rdp/core/cursor.hpp"

namespace velmora::rdp {

// Kept between the messages of one connection (or pipeline).
struct RfxContext {
    std::uint16_t channel_width = 0;
    std::uint16_t channel_height = 0;
    std::uint16_t expected_block = 0xCCC4;
    std::uint8_t header_flags = 0;
    std::uint8_t entropy = 0;  // 0 RLGR1, 1 RLGR3
};

using RfxQuant = std::array<std::uint32_t, 10>;

struct TileInput {
    std::uint8_t quant_y = 0, quant_cb = 0, quant_cr = 0;
    std::uint16_t x = 0, y = 0;  // pixels; 0xFFFF for an index above 1023
    ByteView y_data, cb_data, cr_data;
};

struct Tile {
    // 64 x 64, bottom row first as in BitmapRect, so a tile the region covers
    // whole becomes its rectangle without a copy; bytes R, G, B, 0xFF.
    Bytes rgba;
    std::uint16_t x = 0, y = 0;
};

namespace rfx {

// Only the clip's right and bottom edges apply. Rectangles are bottom-up.
std::vector<BitmapRect> decode(RfxContext& ctx, ByteView message, std::uint16_t origin_x, std::uint16_t origin_y,
                               const Rect& clip);

Tile decode_tile_pixels(const TileInput& tile, std::uint8_t entropy, std::span<const RfxQuant> quants);

// Tilesets of this many tiles or more go to the worker pool; tests and the
// benchmark set it to compare with one thread.
extern std::size_t parallel_threshold;

}  // namespace rfx

namespace rfx_dwt {

// One inverse level in place on 4 w x w sub-bands (HL, LH, HH, LL).
void decode_block(std::int16_t* buffer, std::int16_t* scratch, std::size_t w);
void decode_2d(std::int16_t* buffer, std::int16_t* scratch);

}  // namespace rfx_dwt
}  // namespace velmora::rdp
