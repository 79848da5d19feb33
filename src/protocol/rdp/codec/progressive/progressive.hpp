// The RemoteFX progressive codec of the graphics pipeline: per-surface tile
// state and the block stream of one command.
//
// For every progressive command the graphics surfaces call create_surface
// (a no-op once the surface has state), then decode into the surface's RGBA
// pixels and NV12 picture, and union the returned region into what they
// redraw; delete_surface goes with the graphics surface.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>

#include "protocol/rdp/codec/progressive/records.hpp"
#include "protocol/rdp/codec/region.hpp"
#include "protocol/rdp/core/cursor.hpp"

namespace velmora::rdp {
class Nv12Image;
}

namespace velmora::rdp::progressive {

using SurfaceTable = std::unordered_map<std::uint16_t, ProgressiveSurface>;

void create_surface(SurfaceTable& table, std::uint16_t surface_id, std::uint16_t width, std::uint16_t height);
void delete_surface(SurfaceTable& table, std::uint16_t surface_id);

// Decodes one command's blocks. `pixels` holds the surface's height rows of
// `stride` bytes (4 a pixel); the offset is the command's destination
// left/top. Tiles made by the call may take at most `tile_room` bytes
// (TILE_MEMORY each): a region needing more fails before it touches any tile.
// Returns the surface rectangles written.
Region decode(SurfaceTable& table, std::uint16_t surface_id, std::uint32_t frame_id, ByteView data,
              std::span<std::uint8_t> pixels, std::size_t stride, Nv12Image& picture, std::uint16_t offset_x,
              std::uint16_t offset_y, std::uint64_t tile_room = UINT64_MAX);

// Memory one tile's state takes once made.
inline constexpr std::uint64_t TILE_MEMORY = sizeof(Tile);
// Memory of every tile made in the table.
std::uint64_t tile_memory(const SurfaceTable& table);

std::uint32_t tile_index(std::uint32_t tile_count, std::uint32_t grid_width, std::uint32_t x_index,
                         std::uint32_t y_index);
// TILE_SIMPLE (simple set) or TILE_FIRST body.
TileBlock read_tile(ReadCursor& c, std::uint32_t tile_count, std::uint32_t grid_width, bool simple);
// TILE_UPGRADE body.
TileBlock read_tile_upgrade(ReadCursor& c, std::uint32_t tile_count, std::uint32_t grid_width);
// Every value of a region's quantization table lies in 6 to 15.
void check_quant(const Quant& q);

// Regions with at least this many blocks, all for different tiles, decode
// on the codec pool; tests and the benchmark raise it to compare with one
// thread.
extern std::size_t parallel_threshold;

}  // namespace velmora::rdp::progressive
