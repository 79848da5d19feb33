// The YUV 4:2:0 picture kept beside RGBA pixels: what the H.264 encoder takes
// as input. Limited range, BT.601 below 1280 pixels wide, BT.709 from 1280.
#pragma once

#include <cstdint>

#include "protocol/rdp/codec/picture_memory.hpp"
#include "protocol/rdp/codec/region.hpp"
#include "protocol/rdp/core/cursor.hpp"

namespace velmora::rdp {

class Nv12Image {
public:
    PictureBytes luma;    // width x height
    PictureBytes chroma;  // width x ceil(height / 2), U at even offsets, V after it
    std::uint16_t width = 0;
    std::uint16_t height = 0;

    Nv12Image() = default;
    // Black: luma 16, chroma 128.
    Nv12Image(std::uint16_t width, std::uint16_t height);

    // The matrix every conversion into this picture uses.
    bool bt709() const noexcept { return width >= 1280; }

    // Converts the rectangle (widened to whole 2x2 blocks) from RGBA source
    // bytes; (source_x, source_y) is the source pixel of the rectangle's
    // top-left corner. Widened pixels before the source's first column or row
    // take the rectangle's edge pixels.
    void blit_rgba(const Rect& rect, ByteView rgba, std::size_t stride, std::uint16_t source_x,
                   std::uint16_t source_y);
    // Copies the part of a precomputed tile (origin x, y; stride s) inside the
    // rectangle; chroma only when the origin is even.
    void blit_tile(std::uint16_t x, std::uint16_t y, const Rect& rect, ByteView tile_luma, ByteView tile_chroma,
                   std::size_t stride);
    // Copies both planes from another picture; does nothing when the rectangle
    // or the source position starts outside its picture.
    void blit_from(const Nv12Image& other, const Rect& rect, std::uint16_t source_x, std::uint16_t source_y);
    // A copy padded to multiples of `alignment` (not 0), edges repeated.
    Nv12Image copy_planes_aligned(std::uint16_t alignment) const;
};

// Two RGBA rows of n pixels (n even) into two luma rows and one chroma row,
// each chroma pair the mean of its 2x2 block.
void nv12_convert_rows(const std::uint8_t* row0, const std::uint8_t* row1, std::uint8_t* luma0, std::uint8_t* luma1,
                       std::uint8_t* chroma, std::size_t n, bool bt709);

}  // namespace velmora::rdp
