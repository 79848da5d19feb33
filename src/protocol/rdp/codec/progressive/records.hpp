// Records shared by the progressive codec's stream parser, tile decoder and
// per-surface tile state.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "protocol/rdp/codec/region.hpp"
#include "protocol/rdp/core/cursor.hpp"

namespace velmora::rdp::progressive {

// Sub-band order of a tile's coefficient buffer.
enum Band : std::size_t { HL1, LH1, HH1, HL2, LH2, HH2, HL3, LH3, HH3, LL3 };

// One value per sub-band, in `Band` order.
struct Quant {
    std::array<std::uint32_t, 10> values{};

    std::uint32_t& operator[](std::size_t band) { return values[band]; }
    std::uint32_t operator[](std::size_t band) const { return values[band]; }
    bool operator==(const Quant&) const = default;

    // Every value minus 1; a zero value fails.
    Quant lsub() const;
};

// The five bytes of one RFX_COMPONENT_CODEC_QUANT.
Quant read_quant(ReadCursor& c);

enum class TileKind : std::uint8_t { First, Upgrade };

// A parsed tile block; its slices borrow the command's bytes.
struct TileBlock {
    TileKind kind = TileKind::First;
    std::array<std::uint8_t, 3> quant_index{};  // Y, Cb, Cr
    std::uint32_t tile_index = 0;
    std::uint8_t quality = 255;
    std::uint8_t flags = 0;
    std::array<ByteView, 3> data;  // first pass: the RLGR1 data of Y, Cb, Cr
    std::array<ByteView, 3> srl;   // upgrade
    std::array<ByteView, 3> raw;   // upgrade
};

constexpr std::uint8_t RFX_DWT_REDUCE_EXTRAPOLATE = 0x01;
constexpr std::uint8_t RFX_TILE_DIFFERENCE = 0x01;

struct RegionBlock {
    std::uint8_t flags = 0;
    std::vector<Rect> rects;
    std::vector<Quant> quants;                     // at most 7
    std::vector<std::array<Quant, 3>> qualities;   // per quality index: Y, Cb, Cr
    std::vector<TileBlock> tiles;
};

constexpr std::size_t kPlane = 4096;

// Decoding state of one 64x64 tile (about 70 KB).
struct Tile {
    std::array<std::uint8_t, 16384> rgba;    // 64 rows of 256 bytes, R G B A
    std::array<std::uint8_t, 4096> luma;     // NV12 luma, 64 x 64
    std::array<std::uint8_t, 2048> chroma;   // NV12 chroma, 32 rows of 64 bytes
    std::array<std::array<std::int16_t, kPlane>, 3> sign{};
    std::array<std::array<std::int16_t, kPlane>, 3> coefficients{};
    std::uint32_t x = 0, y = 0;
    std::array<Quant, 3> bit_pos{};
    bool dirty = false;

    Tile(std::uint32_t x, std::uint32_t y);
};

// Working planes of the tile decoder: one per component and one for the
// inverse wavelet transform.
struct Scratch {
    alignas(32) std::array<std::array<std::int16_t, kPlane>, 3> planes{};
    alignas(32) std::array<std::int16_t, kPlane> temp{};

    static std::unique_ptr<Scratch> create();
};

// The tile state of one surface. Tiles are made when a block first names
// them, so a huge surface costs only the tiles it uses.
struct ProgressiveSurface {
    std::unordered_map<std::uint32_t, std::unique_ptr<Tile>> tiles;
    std::vector<std::uint32_t> dirty_tiles;
    std::uint32_t width = 0, height = 0;
    std::uint32_t grid_width = 0, grid_height = 0;
    std::uint32_t frame_id = 0;

    std::uint32_t tile_count() const { return grid_width * grid_height; }
    // The tile at `index` (below tile_count()), made on first use.
    Tile& tile(std::uint32_t index);
    // Null while no block has named the tile.
    const Tile* find(std::uint32_t index) const;
};

// Columns (or rows) of the grid for a width (or height): one more than the
// whole tiles in it.
constexpr std::uint32_t grid_size(std::uint32_t pixels) { return (pixels + 64) / 64; }

}  // namespace velmora::rdp::progressive
