// Colours and pixel blocks of the session's colour depth, turned into the
// straight RGBA the whole graphics side works in.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "protocol/rdp/core/cursor.hpp"

namespace velmora::rdp {

struct PaletteEntry {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    std::uint8_t alpha = 0;
};

struct Palette {
    bool present = false;
    std::array<PaletteEntry, 256> entries{};
};

// Decoded bitmaps are width x height x 4 bytes from two 16-bit fields; past
// this many pixels a few bytes of input could claim gigabytes.
inline constexpr std::uint64_t MAX_BITMAP_PIXELS = 16777216;

// Fails with "{codec} bitmap too large: {w}x{h}" before anything is allocated.
void check_bitmap_size(std::string_view codec, std::uint32_t width, std::uint32_t height);

namespace color {

// Widening of 5- and 6-bit components so that the maximum becomes 255.
constexpr std::uint8_t widen5(std::uint32_t v) { return std::uint8_t(((v & 0x1F) << 3) | ((v & 0x1F) >> 2)); }
constexpr std::uint8_t widen6(std::uint32_t v) { return std::uint8_t(((v & 0x3F) << 2) | ((v & 0x3F) >> 4)); }

// RGBA packed with red in the low byte.
constexpr std::uint32_t pack_rgba(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a = 255) {
    return std::uint32_t(r) | (std::uint32_t(g) << 8) | (std::uint32_t(b) << 16) | (std::uint32_t(a) << 24);
}

std::uint32_t decode_order_color(std::uint32_t value, std::uint16_t depth, const Palette& palette);

// width x height pixels of the given depth to RGBA, same pixel order.
Bytes to_rgba(ByteView pixels, std::uint16_t width, std::uint16_t height, std::uint16_t depth,
              const Palette& palette);

}  // namespace color
}  // namespace velmora::rdp
