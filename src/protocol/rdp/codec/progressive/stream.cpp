// The block stream of one progressive command: frame bracket, context and
// region blocks with their quantization tables and tile blocks.
#include <memory>

#include "protocol/rdp/codec/progressive/progressive.hpp"
#include "protocol/rdp/codec/progressive/surface.hpp"
#include "protocol/rdp/core/error.hpp"
#include "protocol/rdp/gdi/nv12.hpp"

namespace velmora::rdp::progressive {
namespace {

// The first five types are accepted at the top level by decode, the three tile types only inside a
// region's tile data by read_region. Either switch fails on a type that belongs to the other.
constexpr std::uint16_t PROGRESSIVE_WBT_SYNC = 0xCCC0;
constexpr std::uint16_t PROGRESSIVE_WBT_FRAME_BEGIN = 0xCCC1;
constexpr std::uint16_t PROGRESSIVE_WBT_FRAME_END = 0xCCC2;
constexpr std::uint16_t PROGRESSIVE_WBT_CONTEXT = 0xCCC3;
constexpr std::uint16_t PROGRESSIVE_WBT_REGION = 0xCCC4;
constexpr std::uint16_t PROGRESSIVE_WBT_TILE_SIMPLE = 0xCCC5;
constexpr std::uint16_t PROGRESSIVE_WBT_TILE_FIRST = 0xCCC6;
constexpr std::uint16_t PROGRESSIVE_WBT_TILE_UPGRADE = 0xCCC7;

// Bits that decode collects over one command. Only the value 1, begun and not ended, lets a region
// through; 0, 2 and 3 make read_region skip it.
constexpr unsigned kFrameBegun = 1;
constexpr unsigned kFrameEnded = 2;

// Fills region.rects, quants, qualities and tiles; false when the frame
// state says to skip it (after the header checks).
bool read_region(ReadCursor& p, const ProgressiveSurface& surface, unsigned frame_state, RegionBlock& region) {
    // The fixed header takes 1 + 2 + 1 + 1 + 1 + 2 + 4 = 12 bytes, so this one test covers all the
    // reads up to tile_data_size.
    const std::size_t body = p.remaining();
    if (body < 12) fail(RdpError::Underrun, "Progressive region header underrun: {}", body);
    const std::uint8_t tile_size = p.read_u8();
    const std::uint16_t num_rects = p.read_u16_le();
    const std::uint8_t num_quant = p.read_u8();
    const std::uint8_t num_prog_quant = p.read_u8();
    region.flags = p.read_u8();
    const std::uint16_t num_tiles = p.read_u16_le();
    const std::uint32_t tile_data_size = p.read_u32_le();
    if (tile_size != 64) fail(RdpError::Protocol, "Progressive invalid region tileSize: {}", tile_size);
    if (num_rects == 0) fail(RdpError::Protocol, "Progressive region declares no rectangles");
    if (num_quant > 7) fail(RdpError::Protocol, "Progressive region has too many quantization tables: {}", num_quant);
    // Summed in 64 bits so that a tile_data_size near 2^32 cannot wrap into a match. A progressive
    // entry takes 16 bytes, a quality byte and three tables of 5. One rectangle, one table, no
    // progressive entry and 100 bytes of tiles need 8 + 5 + 100 = 113, hence a body of 125. After
    // the exact match, the rectangle and table reads below cannot run past the body.
    const std::uint64_t need = std::uint64_t(num_quant) * 5 + tile_data_size + std::uint64_t(num_prog_quant) * 16 +
                               std::uint64_t(num_rects) * 8;
    if (need != body - 12) fail(RdpError::Protocol, "Progressive region length mismatch: need {} have {}", need, body - 12);
    if (frame_state != kFrameBegun) {
        // The skipped bytes must still be consumed, because decode fails on a block with bytes
        // left over.
        p.skip(p.remaining());
        return false;
    }

    region.rects.reserve(num_rects);
    for (std::uint16_t i = 0; i < num_rects; ++i) {
        const std::uint16_t x = p.read_u16_le(), y = p.read_u16_le(), w = p.read_u16_le(), h = p.read_u16_le();
        region.rects.push_back(Rect::from_size(x, y, w, h));
    }
    for (std::uint8_t i = 0; i < num_quant; ++i) {
        region.quants.push_back(read_quant(p));
        // The 6 to 15 range is enforced for these base tables only; the progressive entries below
        // are stored as read.
        check_quant(region.quants.back());
    }
    for (std::uint8_t i = 0; i < num_prog_quant; ++i) {
        p.skip(1);  // quality
        std::array<Quant, 3> entry;
        for (Quant& q : entry) q = read_quant(p);
        region.qualities.push_back(entry);
    }

    ReadCursor tiles = p.sub_cursor(tile_data_size);
    const std::uint32_t count = surface.tile_count();
    region.tiles.reserve(num_tiles);
    // A tile block starts with a 6-byte header, so the loop runs while one still fits. A tail of 1
    // to 5 bytes ends it and fails in the check after the loop.
    while (tiles.remaining() > 5) {
        const std::uint16_t type = tiles.read_u16_le();
        const std::uint32_t len = tiles.read_u32_le();
        if (len < 6) fail(RdpError::Protocol, "Progressive tile block length too small: {}", len);
        // The length counts the header too, so a block of length 6 has an empty body. Each body
        // gets its own cursor, which keeps a tile from reading into the next one.
        ReadCursor b = tiles.sub_cursor(len - 6);
        TileBlock block;
        switch (type) {
        case PROGRESSIVE_WBT_TILE_SIMPLE: block = read_tile(b, count, surface.grid_width, true); break;
        case PROGRESSIVE_WBT_TILE_FIRST: block = read_tile(b, count, surface.grid_width, false); break;
        case PROGRESSIVE_WBT_TILE_UPGRADE: block = read_tile_upgrade(b, count, surface.grid_width); break;
        default: fail(RdpError::Protocol, "Progressive invalid tile block type: 0x{:04x}", type);
        }
        if (b.remaining() != 0)
            fail(RdpError::Protocol, "Progressive tile block has {} unparsed bytes remaining", b.remaining());
        // Tested before the push, so the list never outgrows the declared count or the space
        // reserved for it. Too few tiles are caught after the loop.
        if (region.tiles.size() >= num_tiles)
            fail(RdpError::Protocol, "Progressive tile count exceeds declared count: {}", num_tiles);
        region.tiles.push_back(block);
    }
    if (tiles.remaining() > 0)
        fail(RdpError::Protocol, "Progressive tile data has {} bytes remaining", tiles.remaining());
    if (region.tiles.size() != num_tiles)
        fail(RdpError::Protocol, "Progressive tile count mismatch: {} expected {}", region.tiles.size(), num_tiles);
    return true;
}

}  // namespace

void check_quant(const Quant& q) {
    for (std::uint32_t v : q.values)
        if (v < 6) fail(RdpError::Protocol, "Progressive quantization value less than 6");
    for (std::uint32_t v : q.values)
        if (v > 15) fail(RdpError::Protocol, "Progressive quantization value greater than 15");
}

std::uint32_t tile_index(std::uint32_t tile_count, std::uint32_t grid_width, std::uint32_t x, std::uint32_t y) {
    const std::uint64_t index = std::uint64_t(x) + std::uint64_t(grid_width) * y;
    // The index test alone would let a column past the right edge alias a tile in the next row:
    // with grid_width 4, (4, 0) gives index 4, which is tile (0, 1).
    if (x >= grid_width || index >= tile_count)
        fail(RdpError::Protocol, "Progressive tile index out of range: ({},{})", x, y);
    return std::uint32_t(index);
}

// Reads the body in stream order; each declarator's read finishes before the next one starts, so x
// precedes y and the three lengths stay in order. A simple tile carries no quality byte and is
// given 255. The tail is skipped unused, but has to be consumed for the caller's leftover check to
// pass.
TileBlock read_tile(ReadCursor& c, std::uint32_t tile_count, std::uint32_t grid_width, bool simple) {
    TileBlock t;
    t.kind = TileKind::First;
    for (auto& q : t.quant_index) q = c.read_u8();
    const std::uint16_t x = c.read_u16_le(), y = c.read_u16_le();
    t.tile_index = tile_index(tile_count, grid_width, x, y);
    t.flags = c.read_u8();
    t.quality = simple ? 255 : c.read_u8();
    const std::uint16_t y_len = c.read_u16_le(), cb_len = c.read_u16_le(), cr_len = c.read_u16_le();
    const std::uint16_t tail_len = c.read_u16_le();
    t.data[0] = c.read_slice(y_len);
    t.data[1] = c.read_slice(cb_len);
    t.data[2] = c.read_slice(cr_len);
    c.skip(tail_len);
    return t;
}

// Unlike a first-pass body, this one has no flags byte, so flags stays 0. All six lengths come
// before any data, in pairs per component: lens[0] and lens[1] are the srl and raw sizes of Y,
// lens[2] and lens[3] those of Cb, and the slices follow in that same order.
TileBlock read_tile_upgrade(ReadCursor& c, std::uint32_t tile_count, std::uint32_t grid_width) {
    TileBlock t;
    t.kind = TileKind::Upgrade;
    for (auto& q : t.quant_index) q = c.read_u8();
    const std::uint16_t x = c.read_u16_le(), y = c.read_u16_le();
    t.tile_index = tile_index(tile_count, grid_width, x, y);
    t.quality = c.read_u8();
    std::uint16_t lens[6];
    for (auto& l : lens) l = c.read_u16_le();
    for (std::size_t i = 0; i < 3; ++i) {
        t.srl[i] = c.read_slice(lens[2 * i]);
        t.raw[i] = c.read_slice(lens[2 * i + 1]);
    }
    return t;
}

// Walks the command's blocks in order and hands each region to apply_region as soon as it is
// parsed. A malformed block therefore fails the call after earlier regions have already been
// applied, and their rectangles are not returned. An empty command yields an empty region.
Region decode(SurfaceTable& table, std::uint16_t surface_id, std::uint32_t frame_id, ByteView data,
              std::span<std::uint8_t> pixels, std::size_t stride, Nv12Image& picture, std::uint16_t ox,
              std::uint16_t oy, std::uint64_t tile_room) {
    ProgressiveSurface& surface = begin_call(table, surface_id, frame_id);
    // The write-out trusts the buffer to cover the surface.
    if (stride < std::size_t(surface.width) * 4 || pixels.size() < stride * surface.height)
        fail(RdpError::Protocol, "Progressive surface buffer too small: {} bytes at stride {} for {}x{}", pixels.size(),
             stride, surface.width, surface.height);
    std::unique_ptr<Scratch> scratch;  // made when a region first decodes in order
    Region result;
    // Starts at zero on every call, so a command has to carry its own frame begin for its regions
    // to be decoded.
    unsigned frame_state = 0;
    ReadCursor c(data);
    while (c.remaining() > 0) {
        const std::uint16_t type = c.read_u16_le();
        const std::uint32_t len = c.read_u32_le();
        if (len < 6) fail(RdpError::Protocol, "Progressive block length too small: {}", len);
        ReadCursor p = c.sub_cursor(len - 6);
        switch (type) {
        case PROGRESSIVE_WBT_SYNC: {
            if (len != 12) fail(RdpError::Protocol, "Progressive invalid sync block length: {}", len);
            const std::uint32_t magic = p.read_u32_le();
            if (magic != 0xCACCACCA) fail(RdpError::Protocol, "Progressive invalid magic: 0x{:08x}", magic);
            const std::uint16_t version = p.read_u16_le();
            if (version != 0x0100) fail(RdpError::Protocol, "Progressive invalid version: 0x{:04x}", version);
            break;
        }
        case PROGRESSIVE_WBT_FRAME_BEGIN:
            if (len != 12) fail(RdpError::Protocol, "Progressive invalid frame begin block length: {}", len);
            // With the test below, this allows one begin per command, and none once an end has
            // been seen.
            if (frame_state & kFrameBegun) fail(RdpError::Protocol, "Progressive duplicate frame begin");
            if (frame_state & kFrameEnded) fail(RdpError::Protocol, "Progressive frame begin after frame end");
            p.skip(6);  // frameIndex, regionCount
            frame_state |= kFrameBegun;
            break;
        case PROGRESSIVE_WBT_FRAME_END:
            if (len != 6) fail(RdpError::Protocol, "Progressive invalid frame end block length: {}", len);
            // An end without a begin is accepted, as is a repeated one; regions after it are
            // checked for length and skipped.
            frame_state |= kFrameEnded;
            break;
        case PROGRESSIVE_WBT_CONTEXT: {
            if (len != 10) fail(RdpError::Protocol, "Progressive invalid context block length: {}", len);
            p.skip(1);  // ctxId
            const std::uint16_t tile_size = p.read_u16_le();
            if (tile_size != 64) fail(RdpError::Protocol, "Progressive invalid tileSize: {}", tile_size);
            p.skip(1);  // flags
            break;
        }
        case PROGRESSIVE_WBT_REGION: {
            // Fresh for each block, so tables and tiles never carry over from one region to the
            // next. Its tile slices point into `data`, which outlives it.
            RegionBlock region;
            if (read_region(p, surface, frame_state, region))
                apply_region(surface, region, scratch, pixels, stride, picture, ox, oy, tile_room, result);
            break;
        }
        default:
            fail(RdpError::Protocol, "unknown Progressive block type: 0x{:04x}", type);
        }
        // Each case must consume its body exactly. The frame end has none, and the context reads 1
        // + 2 + 1 = 4 bytes, its length of 10 less the header.
        if (p.remaining() != 0)
            fail(RdpError::Protocol, "Progressive block 0x{:04x} has {} unparsed bytes remaining", type, p.remaining());
    }
    return result;
}

}  // namespace velmora::rdp::progressive
