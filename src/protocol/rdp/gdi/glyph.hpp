// One cached glyph: a 1-bpp mask with its origin offset, as the glyph orders
// deliver it and the glyph cache keeps it.
#pragma once

#include <cstdint>

#include "protocol/rdp/core/cursor.hpp"

namespace velmora::rdp {

struct CachedGlyph {
    Bytes data;  // rows of (cx + 7) / 8 bytes, most significant bit leftmost
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint16_t cache_index = 0;
    std::uint16_t cx = 0;
    std::uint16_t cy = 0;
    bool operator==(const CachedGlyph&) const = default;
};

}  // namespace velmora::rdp
