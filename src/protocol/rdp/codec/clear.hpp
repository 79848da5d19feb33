// ClearCodec, the lossless codec of the graphics pipeline: glyphs, a
// residual layer, bands of cached vertical bars and subcodec blocks (raw,
// NSCodec, RLEX), decoded straight into a surface's RGBA pixels.
#pragma once

#include <cstdint>
#include <vector>

#include "protocol/rdp/codec/region.hpp"
#include "protocol/rdp/core/cursor.hpp"

namespace velmora::rdp {

// One per graphics-surface set; reset() sets only the sequence back.
struct ClearContext {
    static constexpr std::size_t GLYPHS = 4000;
    static constexpr std::size_t VBARS = 32768;
    static constexpr std::size_t SHORT_VBARS = 16384;

    std::vector<Bytes> glyphs = std::vector<Bytes>(GLYPHS);
    std::vector<std::vector<std::uint32_t>> vbars = std::vector<std::vector<std::uint32_t>>(VBARS);
    std::vector<std::vector<std::uint32_t>> short_vbars = std::vector<std::vector<std::uint32_t>>(SHORT_VBARS);
    std::size_t vbar_cursor = 0;
    std::size_t short_vbar_cursor = 0;
    std::uint8_t expected_sequence = 0;
};

namespace clear {

struct Target {
    std::uint8_t* pixels = nullptr;
    std::size_t length = 0;
    std::size_t stride = 0;
    std::uint32_t width = 0, height = 0;

    std::uint32_t read_pixel(std::uint32_t x, std::uint32_t y) const;
    // Copies a block of RGBA rows to (x, y), clipped to the right and bottom edges.
    void blit(std::uint32_t x, std::uint32_t y, const std::uint8_t* block, std::size_t block_stride,
              std::uint32_t w, std::uint32_t h);
};

// `rect` is the destination; the surface is Target's width and height.
void decode(ClearContext& ctx, ByteView data, std::uint8_t* pixels, std::size_t length, std::size_t stride,
            const Rect& rect, std::uint32_t surface_width, std::uint32_t surface_height);

std::vector<std::uint32_t> compose_vbar(std::size_t height, std::size_t y_on, const std::vector<std::uint32_t>& short_vbar,
                                        std::uint32_t background);

}  // namespace clear
}  // namespace velmora::rdp
