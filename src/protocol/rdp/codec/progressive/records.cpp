/*
 * Unpacks quantization tables and creates tile state on demand, keyed by the tile's row-major
 * position in the surface grid.
 */
#include "protocol/rdp/codec/progressive/records.hpp"

#include "protocol/rdp/core/error.hpp"

namespace velmora::rdp::progressive {

Quant Quant::lsub() const {
    Quant q;
    for (std::size_t i = 0; i < 10; ++i) {
        // The values are unsigned, so 0 - 1 would wrap to a huge number.
        if (values[i] == 0) fail(RdpError::Protocol, "Progressive quantization too small to subtract {}: {}", 1, values[i]);
        q.values[i] = values[i] - 1;
    }
    return q;
}

// Low nibble first, in stream order rather than `Band` order: a first byte of 0x76 gives LL3 = 6
// and HL3 = 7.
Quant read_quant(ReadCursor& c) {
    const ByteView b = c.read_slice(5);
    auto lo = [&](int i) { return std::uint32_t(b[i] & 0x0F); };
    auto hi = [&](int i) { return std::uint32_t(b[i] >> 4); };
    Quant q;
    q[LL3] = lo(0);
    q[HL3] = hi(0);
    q[LH3] = lo(1);
    q[HH3] = hi(1);
    q[HL2] = lo(2);
    q[LH2] = hi(2);
    q[HH2] = lo(3);
    q[HL1] = hi(3);
    q[LH1] = lo(4);
    q[HH1] = hi(4);
    return q;
}

Tile::Tile(std::uint32_t x_, std::uint32_t y_) : x(x_), y(y_) {
    rgba.fill(0xFF);
    luma.fill(0);
    chroma.fill(128);
}

std::unique_ptr<Scratch> Scratch::create() { return std::make_unique<Scratch>(); }

Tile& ProgressiveSurface::tile(std::uint32_t index) {
    auto& slot = tiles[index];
    // With grid_width 4, index 5 gets its origin at pixel (64, 64).
    if (!slot) slot = std::make_unique<Tile>((index % grid_width) * 64, (index / grid_width) * 64);
    return *slot;
}

const Tile* ProgressiveSurface::find(std::uint32_t index) const {
    auto it = tiles.find(index);
    return it == tiles.end() ? nullptr : it->second.get();
}

}  // namespace velmora::rdp::progressive
