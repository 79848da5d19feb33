// Draws one primary drawing order into the framebuffer, reading the bitmap
// and brush caches and the glyph cache (whose fragments it also fills).
#pragma once

#include <array>
#include <cstdint>

#include "protocol/rdp/gdi/cache.hpp"
#include "protocol/rdp/gdi/framebuffer.hpp"
#include "protocol/rdp/orders/orders.hpp"

namespace velmora::rdp::painter {

void apply(Framebuffer& fb, const Order::Draw& order, std::uint16_t depth, const Palette& palette,
           const BitmapCache& bitmaps, const BrushCache& brushes, GlyphCache& glyphs);
// The same for an item of an order list; orders that draw nothing are skipped.
void apply(Framebuffer& fb, const OrderItem& item, std::uint16_t depth, const Palette& palette,
           const BitmapCache& bitmaps, const BrushCache& brushes, GlyphCache& glyphs);

// The order rectangle (left, top, width, height) inside the clip; may be empty.
Rect clip_rect(const Rect& clip, std::int32_t left, std::int32_t top, std::int32_t width, std::int32_t height);

BrushPattern build_pattern(const OrderBrush& brush, std::uint32_t fore, std::uint32_t back, std::uint16_t depth,
                           const Palette& palette, const BrushCache& brushes);

// Bit 7 of row byte r is pixel 0; a clear bit is the fore colour.
TileBrush monochrome_tile(const std::array<std::uint8_t, 8>& rows, std::uint32_t fore, std::uint32_t back,
                          std::uint8_t origin_x, std::uint8_t origin_y);

// Reads the pen delta at `pos` (when the order carries one) and returns the
// position after it.
std::size_t glyph_offset(ByteView data, std::size_t pos, std::int32_t& x, std::int32_t& y, std::uint8_t ul_char_inc,
                         std::uint8_t fl_accel);

}  // namespace velmora::rdp::painter
