// Surface state and region application: marking, tile decoding (on the
// codec pool when a region names enough distinct tiles) and write-out.
#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>

#include "protocol/rdp/codec/progressive/progressive.hpp"
#include "protocol/rdp/codec/progressive/surface.hpp"
#include "protocol/rdp/codec/progressive/tile.hpp"
#include "protocol/rdp/codec/worker_pool.hpp"
#include "protocol/rdp/core/error.hpp"
#include "protocol/rdp/gdi/nv12.hpp"

namespace velmora::rdp::progressive {

// Block count at which apply_region considers the codec pool. At 4, a region with three blocks
// decodes on the calling thread.
std::size_t parallel_threshold = 4;

namespace {

// Belongs to one thread and is made at the first tile that thread decodes, so tiles decoded at the
// same time do not share working buffers.
thread_local std::unique_ptr<Scratch> TILE_SCRATCH;

// Sums in 32 bits and stops at the largest coordinate: 65530 + 10 gives 65535, where 16-bit
// arithmetic would wrap to 4.
std::uint16_t sat_add(std::uint32_t a, std::uint32_t b) { return std::uint16_t(std::min<std::uint32_t>(a + b, 0xFFFF)); }

// Sorts a copy of the indices so that repeats become neighbours. Two blocks for one tile must run
// in block order, since the second builds on the state the first leaves, so a repeat rules out the
// pool.
bool distinct_tiles(const std::vector<TileBlock>& blocks) {
    std::vector<std::uint32_t> ids;
    ids.reserve(blocks.size());
    for (const TileBlock& b : blocks) ids.push_back(b.tile_index);
    std::sort(ids.begin(), ids.end());
    return std::adjacent_find(ids.begin(), ids.end()) == ids.end();
}

void decode_parallel(ProgressiveSurface& surface, const RegionBlock& region, bool bt709) {
    const std::size_t n = region.tiles.size();
    std::vector<Tile*> tiles(n);
    // Tiles are looked up before the workers start, because surface.tile can add to the surface's
    // tile map and the workers should touch nothing but their own tile.
    for (std::size_t i = 0; i < n; ++i) tiles[i] = &surface.tile(region.tiles[i].tile_index);
    std::vector<std::exception_ptr> errors(n);
    const std::uint32_t count = surface.tile_count();
    codec_pool::parallel_for(n, [&](std::size_t i) {
        // An exception is kept in the slot of its block instead of leaving the worker, so the
        // other tiles still finish and the error can be chosen afterwards.
        try {
            const TileBlock& block = region.tiles[i];
            if (block.tile_index >= count)
                fail(RdpError::Protocol, "Progressive tile index out of range: {}", block.tile_index);
            if (!TILE_SCRATCH) TILE_SCRATCH = Scratch::create();
            decode_tile(*tiles[i], block, region, *TILE_SCRATCH, bt709);
        } catch (...) {
            errors[i] = std::current_exception();
        }
    });
    // Every tile was awaited; the failure of the lowest tile index wins.
    std::size_t worst = n;
    // Makes the reported error independent of thread timing: if tiles 9 and 2 both fail, the error
    // of tile 2 is thrown whichever finished first.
    for (std::size_t i = 0; i < n; ++i)
        if (errors[i] && (worst == n || region.tiles[i].tile_index < region.tiles[worst].tile_index)) worst = i;
    if (worst != n) std::rethrow_exception(errors[worst]);
}

}  // namespace

void create_surface(SurfaceTable& table, std::uint16_t surface_id, std::uint16_t width, std::uint16_t height) {
    if (width == 0 || height == 0) fail(RdpError::Protocol, "Progressive surface size is zero: {}x{}", width, height);
    // An id already in the table keeps its size, tiles and frame id, even when the new size
    // differs.
    if (table.contains(surface_id)) return;
    ProgressiveSurface& s = table[surface_id];
    s.width = width;
    s.height = height;
    s.grid_width = grid_size(width);
    s.grid_height = grid_size(height);
}

void delete_surface(SurfaceTable& table, std::uint16_t surface_id) { table.erase(surface_id); }

std::uint64_t tile_memory(const SurfaceTable& table) {
    std::uint64_t total = 0;
    // Charges a flat TILE_MEMORY per tile made, the same unit apply_region takes from its tile
    // room.
    for (const auto& [id, surface] : table) total += surface.tiles.size() * TILE_MEMORY;
    return total;
}

ProgressiveSurface& begin_call(SurfaceTable& table, std::uint16_t surface_id, std::uint32_t frame_id) {
    auto it = table.find(surface_id);
    if (it == table.end()) fail(RdpError::Protocol, "Progressive surface not created: {}", surface_id);
    ProgressiveSurface& s = it->second;
    // Calls with an unchanged frame id keep the dirty list, so a later region of the frame also
    // writes out tiles that earlier ones decoded, cut to its own rectangles.
    if (frame_id != s.frame_id) {
        s.frame_id = frame_id;
        // A tile left flagged here would never be listed again, and its
        // later decodes never written out.
        for (std::uint32_t index : s.dirty_tiles)
            if (auto found = s.tiles.find(index); found != s.tiles.end()) found->second->dirty = false;
        s.dirty_tiles.clear();
    }
    return s;
}

void apply_region(ProgressiveSurface& surface, const RegionBlock& region, std::unique_ptr<Scratch>& scratch,
                  std::span<std::uint8_t> pixels, std::size_t stride, Nv12Image& picture, std::uint16_t ox,
                  std::uint16_t oy, std::uint64_t& tile_room, Region& result) {
    // Tiles not made yet, counted once each, before any is made.
    std::vector<std::uint32_t> fresh;
    for (const TileBlock& block : region.tiles)
        if (!surface.find(block.tile_index)) fresh.push_back(block.tile_index);
    std::sort(fresh.begin(), fresh.end());
    // With tiles 5, 7 and 5 named and none made yet, the unique count is 2, so two tiles are
    // charged. The limit is tested before the first tile is made.
    const std::uint64_t need = std::uint64_t(std::unique(fresh.begin(), fresh.end()) - fresh.begin()) * TILE_MEMORY;
    if (need > tile_room) fail(RdpError::Protocol, "rdpgfx surface memory limit exceeded");
    tile_room -= need;
    for (const TileBlock& block : region.tiles) {
        Tile& t = surface.tile(block.tile_index);
        // The flag keeps a tile named by two blocks of this region from being listed twice.
        if (!t.dirty) {
            surface.dirty_tiles.push_back(block.tile_index);
            t.dirty = true;
        }
    }
    // Selects the matrix for the NV12 planes; the RGBA conversion of the tile does not depend on
    // it.
    const bool bt709 = picture.width >= 1280;
    if (region.tiles.size() >= parallel_threshold && distinct_tiles(region.tiles)) {
        decode_parallel(surface, region, bt709);
    } else {
        if (!scratch) scratch = Scratch::create();
        for (const TileBlock& block : region.tiles)
            decode_tile(surface.tile(block.tile_index), block, region, *scratch, bt709);
    }

    Region update;
    for (const Rect& r : region.rects)
        update.union_rect(Rect::create(sat_add(r.left, ox), sat_add(r.top, oy), sat_add(r.right, ox),
                                       sat_add(r.bottom, oy)));

    for (std::uint32_t index : surface.dirty_tiles) {
        Tile& t = surface.tile(index);
        const std::uint16_t x = sat_add(t.x, ox), y = sat_add(t.y, oy);
        // 65471 is 65535 - 64, the last origin whose exclusive far edge still fits in 16 bits, so
        // the sums below cannot wrap.
        if (x > 65471) fail(RdpError::Protocol, "rectangle width overflow: {}+{}", x, 64);
        if (y > 65471) fail(RdpError::Protocol, "rectangle height overflow: {}+{}", y, 64);
        const Region cut = update.intersect_rect(Rect{x, y, std::uint16_t(x + 64), std::uint16_t(y + 64)});
        for (const Rect& r : cut.rects) {
            if (r.right > surface.width || r.bottom > surface.height)
                fail(RdpError::Protocol, "Progressive update region out of bounds: {}x{}", r.right, r.bottom);
            const std::size_t n = std::size_t(r.width()) * 4;
            // A tile row is 64 pixels of 4 bytes, hence 256. For a tile at y 64, surface row 70
            // reads from tile byte 6 * 256 = 1536.
            for (std::size_t row = r.top; row < r.bottom; ++row)
                std::memcpy(pixels.data() + row * stride + std::size_t(r.left) * 4,
                            t.rgba.data() + (row - y) * 256 + std::size_t(r.left - x) * 4, n);
            // An odd origin splits the picture's 2x2 blocks between tiles:
            // convert from the surface, which holds the neighbours' pixels,
            // rather than from the tile, whose edge would stand in for them.
            if ((x & 1) || (y & 1))
                picture.blit_rgba(r, pixels, stride, r.left, r.top);
            else
                picture.blit_tile(x, y, r, t.luma, t.chroma, 64);
            result.union_rect(r);
        }
        // Lets a later decode of this tile put it on the list again.
        t.dirty = false;
    }
}

}  // namespace velmora::rdp::progressive
