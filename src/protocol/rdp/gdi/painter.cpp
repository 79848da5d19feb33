/*
 * Turns a decoded drawing order into framebuffer calls. Both apply overloads make a clip rectangle
 * from the order's bounds and pass the order to Paint, which picks a branch by type at compile
 * time. Rectangular orders are cut with clip_rect before they reach the Framebuffer. Text goes
 * through draw_glyphs, which fills the opaque box and then lets GlyphRun walk the glyph bytes with
 * a moving pen. Text can also store fragments that later orders replay, so orders must be applied
 * in the sequence they arrive.
 */
#include "protocol/rdp/gdi/painter.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "protocol/rdp/core/error.hpp"

namespace velmora::rdp::painter {

namespace {

// Rows run top to bottom, and a clear bit takes the fore colour in monochrome_tile. Entry 0 has
// its one all-clear byte in row 3, a horizontal line; F7 clears only bit 3, so entry 1 is a
// vertical line in column 4.
constexpr std::array<std::array<std::uint8_t, 8>, 6> kHatches = {{
    {0xFF, 0xFF, 0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0xFF},
    {0xF7, 0xF7, 0xF7, 0xF7, 0xF7, 0xF7, 0xF7, 0xF7},
    {0xFE, 0xFD, 0xFB, 0xF7, 0xEF, 0xDF, 0xBF, 0x7F},
    {0x7F, 0xBF, 0xDF, 0xEF, 0xF7, 0xFB, 0xFD, 0xFE},
    {0xF7, 0xF7, 0xF7, 0x00, 0xF7, 0xF7, 0xF7, 0xF7},
    {0x7E, 0xBD, 0xDB, 0xE7, 0xE7, 0xDB, 0xBD, 0x7E},
}};

constexpr std::uint8_t SO_HORIZONTAL = 0x02;
constexpr std::uint8_t SO_VERTICAL = 0x04;
constexpr std::uint8_t SO_CHAR_INC_EQUAL_BM_BASE = 0x20;

// [0a, ff]
std::string hex_list(ByteView data) {
    std::string out = "[";
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("{:02x}", data[i]);
    }
    return out + "]";
}

std::int32_t wrap_add(std::int32_t a, std::int64_t b) { return std::int32_t(std::uint32_t(a) + std::uint32_t(b)); }

std::int32_t sat_add(std::int32_t a, std::int32_t b) {
    return std::int32_t(std::clamp<std::int64_t>(std::int64_t(a) + b, std::numeric_limits<std::int32_t>::min(),
                                                 std::numeric_limits<std::int32_t>::max()));
}

// The order's bounds include their right and bottom edges, the result excludes them: left -5 and
// right 9 in a framebuffer 100 pixels wide give 0 and 10. Bounds that are reversed or lie outside
// give an empty rectangle, because the end is never below the start.
Rect clip_from_bounds(const Framebuffer& fb, const std::optional<OrderBounds>& bounds) {
    if (!bounds) return Rect{0, 0, fb.width, fb.height};
    auto edges = [](std::int32_t lo, std::int32_t hi, std::uint16_t limit, std::uint16_t& a, std::uint16_t& b) {
        a = std::uint16_t(std::clamp<std::int64_t>(lo, 0, limit));
        const std::int64_t end = std::int64_t(sat_add(hi, 1));
        b = end < 0 ? a : std::uint16_t(std::clamp<std::int64_t>(end, a, limit));
    };
    Rect r;
    edges(bounds->left, bounds->right, fb.width, r.left, r.right);
    edges(bounds->top, bounds->bottom, fb.height, r.top, r.bottom);
    return r;
}

// Edges 10 and 19 give 10. Equal edges give 0, not 1, as reversed ones do.
std::int32_t inclusive_extent(std::int32_t lo, std::int32_t hi) {
    return hi > lo ? std::int32_t(std::min<std::int64_t>(std::int64_t(hi) - lo + 1, std::numeric_limits<std::int32_t>::max())) : 0;
}

// Draws one text order. The pen x, y persists through the walk; it moves either in draw, by a
// fixed or glyph-wide step, or in glyph_offset, by a delta from the bytes, but not both within one
// order.
struct GlyphRun {
    Framebuffer& fb;
    GlyphCache& glyphs;
    const GlyphOrder& order;
    Rect clip;
    std::uint32_t colour;
    std::int32_t x, y;

    // Draws the glyph of `index` at the pen, then advances the pen.
    void draw(std::uint8_t index) {
        const CachedGlyph& g = glyphs.get(order.cache_id, index);
        fb.blit_mono(wrap_add(x, g.x), wrap_add(y, g.y), g.cx, g.cy, 0, 0, g.data, (std::size_t(g.cx) + 7) / 8, colour,
                     clip);
        if (order.ul_char_inc) x = wrap_add(x, order.ul_char_inc);
        else if (order.fl_accel & SO_CHAR_INC_EQUAL_BM_BASE) x = wrap_add(x, g.cx);
    }

    // A byte below FE is a glyph index, followed by its pen delta when the order carries deltas.
    // FE replays a cached fragment, and FF caches bytes already walked. With deltas, 05 00 07 08
    // FF 02 04 draws glyph 5, moves the pen by 8, draws glyph 7, then stores the first four bytes
    // as fragment 2.
    void walk() {
        const ByteView data = order.data;
        std::size_t i = 0;
        while (i < data.size()) {
            const std::uint8_t b = data[i];
            if (b == 0xFE) {
                if (i + 1 >= data.size())
                    fail(RdpError::Underrun, "glyph USE fragment is missing cacheIndex: data={}", hex_list(data));
                const Bytes fragment = glyphs.fragment_get(data[i + 1]);  // a copy: drawing may not alias it
                std::size_t next = i + 2;
                // The delta after the index is read into copies, because its bytes must be skipped
                // even when the move does not apply. It applies only if the fragment's second byte
                // is 0.
                if (next < data.size()) {
                    std::int32_t px = x, py = y;
                    next = glyph_offset(data, next, px, py, order.ul_char_inc, order.fl_accel);
                    if (fragment.size() >= 2 && fragment[1] == 0) x = px, y = py;
                }
                // Here FE and FF are plain glyph indices, so a fragment cannot pull in another.
                // The delta follows the index in the bytes but moves the pen before the glyph is
                // drawn.
                for (std::size_t j = 0; j < fragment.size();) {
                    const std::uint8_t index = fragment[j];
                    j = glyph_offset(fragment, j + 1, x, y, order.ul_char_inc, order.fl_accel);
                    draw(index);
                }
                i = next;
            } else if (b == 0xFF) {
                if (i + 3 > data.size())
                    fail(RdpError::Underrun, "glyph ADD fragment is missing cacheIndex/size: data={}", hex_list(data));
                const std::uint8_t index = data[i + 1], size = data[i + 2];
                // The size counts back from the FF itself; one above i would reach before the
                // start of the data.
                if (size > i)
                    fail(RdpError::Underrun, "glyph ADD fragment size {} exceeds preceding bytes {}: data={}", size, i,
                         hex_list(data));
                glyphs.fragment_put(index, data.subspan(i - size, size));
                i += 3;
            } else {
                i = glyph_offset(data, i + 1, x, y, order.ul_char_inc, order.fl_accel);
                draw(b);
            }
        }
    }
};

void fill_solid(Framebuffer& fb, const Rect& r, std::uint32_t colour) {
    fb.blt_raster(r, SolidBrush{colour}, 0xF0, std::nullopt);
}

void draw_glyphs(Framebuffer& fb, const Rect& clip, const GlyphOrder& o, std::uint16_t depth, const Palette& palette,
                 GlyphCache& glyphs) {
    // The names cross over here: back_color paints the glyphs and fore_color the opaque rectangle.
    const std::uint32_t text = color::decode_order_color(o.back_color, depth, palette);
    const std::uint32_t opaque = color::decode_order_color(o.fore_color, depth, palette);
    std::int32_t op_left = o.op_left, op_top = o.op_top, op_right = o.op_right, op_bottom = o.op_bottom;
    // A bottom of -32768 means that op_top holds flags naming the edges to take from the
    // background box. The flags are copied first, as op_top itself may be replaced. With 0F all
    // four edges come from the box; with 0C the bottom stays at -32768, the height becomes 0 and
    // nothing is filled.
    if (op_bottom == -32768) {
        const std::int32_t flags = op_top;
        if (flags & 0x01) op_bottom = o.bk_bottom;
        if (flags & 0x02) op_right = o.bk_right;
        if (flags & 0x04) op_top = o.bk_top;
        if (flags & 0x08) op_left = o.bk_left;
    }
    if (op_right == 0) op_right = o.bk_right;
    op_right = std::min<std::int32_t>(op_right, fb.width);
    if (op_left == 0) op_left = o.bk_left;
    const std::int32_t x = o.x == -32768 ? o.bk_left : o.x;
    const std::int32_t y = o.y == -32768 ? o.bk_top : o.y;
    if (!o.op_redundant)
        fill_solid(fb, clip_rect(clip, op_left, op_top, inclusive_extent(op_left, op_right), inclusive_extent(op_top, op_bottom)),
                   opaque);
    // Glyphs are clipped to the background box, not the opaque one. An empty box still needs the
    // walk, since it may store fragments for later orders.
    const Rect glyph_clip =
        clip_rect(clip, o.bk_left, o.bk_top, inclusive_extent(o.bk_left, o.bk_right), inclusive_extent(o.bk_top, o.bk_bottom));
    GlyphRun{fb, glyphs, o, glyph_clip, text, x, y}.walk();
}

// Source position of a clipped blit, as the order's source shifted by the clipping.
std::pair<std::int64_t, std::int64_t> shifted_source(const Rect& r, std::int32_t left, std::int32_t top,
                                                     std::int32_t sx, std::int32_t sy) {
    // With left -3 clipped to 0, a source x of 10 becomes 13. The sum is 64-bit, so 32-bit inputs
    // cannot overflow it.
    return {std::int64_t(r.left) + sx - left, std::int64_t(r.top) + sy - top};
}

template <class Blt>
void mem_blt(Framebuffer& fb, const Rect& clip, const Blt& o, const BrushPattern& pattern, const BitmapCache& bitmaps) {
    const Rect r = clip_rect(clip, o.left, o.top, o.width, o.height);
    // Returning before the source check lets an order that is clipped away pass whatever its
    // source position is.
    if (r.empty()) return;
    const auto [sx, sy] = shifted_source(r, o.left, o.top, o.src_x, o.src_y);
    if (sx < 0 || sy < 0 || sx > 65535 || sy > 65535)
        fail(RdpError::Protocol, "MemBlt source coordinates are invalid: ({},{})", sx, sy);
    const CachedBitmap* bmp = bitmaps.get(o.cache_id, o.cache_index);
    if (!bmp) return;  // an evicted or never-sent bitmap is not an error
    fb.blt_bitmap_rop(r, *bmp, std::uint16_t(sx), std::uint16_t(sy), pattern, o.rop);
}

}  // namespace

Rect clip_rect(const Rect& clip, std::int32_t left, std::int32_t top, std::int32_t width, std::int32_t height) {
    // Saturation keeps a far edge from wrapping to a negative value. A negative width ends up as
    // an empty rectangle, because right is raised to left below.
    const std::int64_t right = sat_add(left, width), bottom = sat_add(top, height);
    Rect r;
    r.left = std::uint16_t(std::clamp<std::int64_t>(left, clip.left, clip.right));
    r.right = std::uint16_t(std::clamp<std::int64_t>(right, clip.left, clip.right));
    r.top = std::uint16_t(std::clamp<std::int64_t>(top, clip.top, clip.bottom));
    r.bottom = std::uint16_t(std::clamp<std::int64_t>(bottom, clip.top, clip.bottom));
    r.right = std::max(r.right, r.left);
    r.bottom = std::max(r.bottom, r.top);
    return r;
}

TileBrush monochrome_tile(const std::array<std::uint8_t, 8>& rows, std::uint32_t fore, std::uint32_t back,
                          std::uint8_t origin_x, std::uint8_t origin_y) {
    TileBrush t;
    t.origin_x = origin_x;
    t.origin_y = origin_y;
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) t.colors[r * 8 + c] = (rows[r] & (0x80u >> c)) ? back : fore;
    return t;
}

BrushPattern build_pattern(const OrderBrush& brush, std::uint32_t fore_raw, std::uint32_t back_raw,
                           std::uint16_t depth, const Palette& palette, const BrushCache& brushes) {
    const std::uint32_t fore = color::decode_order_color(fore_raw, depth, palette);
    // Decoded on demand: solid and cached colour brushes have no use for the back colour.
    auto back = [&] { return color::decode_order_color(back_raw, depth, palette); };
    // Bit 7 marks a cached brush, whose hatch field is the cache index. It is tested first because
    // the low bits then hold a colour format, not a style for the switch.
    if (brush.style & 0x80) {
        if (brush.bpp == 1) {
            const auto* rows = brushes.mono(brush.hatch);
            if (!rows) fail(RdpError::Protocol, "monochrome brush cache miss: {}", brush.hatch);
            return monochrome_tile(*rows, fore, back(), brush.org_x, brush.org_y);
        }
        const auto* colours = brushes.color(brush.hatch);
        if (!colours) fail(RdpError::Protocol, "color brush cache miss: {}", brush.hatch);
        TileBrush t;
        t.origin_x = brush.org_x;
        t.origin_y = brush.org_y;
        t.colors = *colours;
        return t;
    }
    switch (brush.style) {
        case 0: return SolidBrush{fore};
        case 2:
            if (brush.hatch > 5) fail(RdpError::Protocol, "invalid brush hatch style: {}", brush.hatch);
            return monochrome_tile(kHatches[brush.hatch], fore, back(), brush.org_x, brush.org_y);
        case 3: return monochrome_tile(brush.pattern, fore, back(), brush.org_x, brush.org_y);
        default: fail(RdpError::Unsupported, "unimplemented brush style: 0x{:02x}", brush.style);
    }
}

std::size_t glyph_offset(ByteView data, std::size_t pos, std::int32_t& x, std::int32_t& y, std::uint8_t ul_char_inc,
                         std::uint8_t fl_accel) {
    if (ul_char_inc != 0 || (fl_accel & SO_CHAR_INC_EQUAL_BM_BASE)) return pos;
    if (pos >= data.size()) fail(RdpError::Underrun, "glyph offset data underrun at {}: data={}", pos, hex_list(data));
    std::int64_t delta = data[pos++];
    // A first byte below 80 is the delta itself. Otherwise only its top bit counts and an unsigned
    // little-endian 16-bit value follows: 80 2C 01 gives 300.
    if (delta & 0x80) {
        if (pos + 2 > data.size())
            fail(RdpError::Underrun, "glyph 16-bit offset data underrun at {}: data={}", pos, hex_list(data));
        delta = std::int64_t(data[pos]) | (std::int64_t(data[pos + 1]) << 8);
        pos += 2;
    }
    // With both flags the same delta moves both axes; with neither it is read but dropped.
    if (fl_accel & SO_VERTICAL) y = wrap_add(y, delta);
    if (fl_accel & SO_HORIZONTAL) x = wrap_add(x, delta);
    return pos;
}

namespace {

// One draw order inside the clip.
struct Paint {
    Framebuffer& fb;
    const Rect clip;
    std::uint16_t depth;
    const Palette& palette;
    const BitmapCache& bitmaps;
    const BrushCache& brushes;
    GlyphCache& glyphs;

    template <class T>
    void operator()(const T& o) const {
        if constexpr (std::is_same_v<T, DstBlt>) {
            fb.blt_raster(clip_rect(clip, o.left, o.top, o.width, o.height), SolidBrush{0}, o.rop, std::nullopt);
        } else if constexpr (std::is_same_v<T, PatBlt>) {
            const BrushPattern p = build_pattern(o.brush, o.fore_color, o.back_color, depth, palette, brushes);
            fb.blt_raster(clip_rect(clip, o.left, o.top, o.width, o.height), p, o.rop, std::pair{std::uint16_t(0), std::uint16_t(0)});
        } else if constexpr (std::is_same_v<T, ScrBlt>) {
            const Rect r = clip_rect(clip, o.left, o.top, o.width, o.height);
            if (r.empty()) return;
            const auto [sx, sy] = shifted_source(r, o.left, o.top, o.src_x, o.src_y);
            if (sx < 0 || sy < 0) fail(RdpError::Protocol, "ScrBlt source coordinates are negative: ({},{})", sx, sy);
            // Past 16 bits the source lies beyond any framebuffer: nothing to copy.
            if (sx > 65535 || sy > 65535) return;
            fb.blt_copy(r, std::uint16_t(sx), std::uint16_t(sy), o.rop);
        } else if constexpr (std::is_same_v<T, OpaqueRect>) {
            const std::uint32_t c = color::decode_order_color(o.color, depth, palette);
            fill_solid(fb, clip_rect(clip, o.left, o.top, o.width, o.height), c);
        } else if constexpr (std::is_same_v<T, MultiOpaqueRect>) {
            const std::uint32_t c = color::decode_order_color(o.color, depth, palette);
            for (const OrderRect& r : o.rects) fill_solid(fb, clip_rect(clip, r.left, r.top, r.width, r.height), c);
        } else if constexpr (std::is_same_v<T, LineTo>) {
            const std::uint32_t c = color::decode_order_color(o.pen_color, depth, palette);
            fb.draw_line(o.x_start, o.y_start, o.x_end, o.y_end, clip, c, o.rop2);
        } else if constexpr (std::is_same_v<T, Polyline>) {
            const std::uint32_t c = color::decode_order_color(o.pen_color, depth, palette);
            std::int32_t x = o.x_start, y = o.y_start;
            // Points are offsets from the previous vertex: from (10,10), the points (5,0) and
            // (0,5) draw to (15,10) and then to (15,15).
            for (const OrderPoint& d : o.points) {
                const std::int32_t nx = wrap_add(x, d.x), ny = wrap_add(y, d.y);
                fb.draw_line(x, y, nx, ny, clip, c, o.rop2);
                x = nx;
                y = ny;
            }
        } else if constexpr (std::is_same_v<T, MemBlt>) {
            mem_blt(fb, clip, o, SolidBrush{0}, bitmaps);
        } else if constexpr (std::is_same_v<T, Mem3Blt>) {
            const BrushPattern p = build_pattern(o.brush, o.fore_color, o.back_color, depth, palette, brushes);
            mem_blt(fb, clip, o, p, bitmaps);
        } else {
            // An order type without a branch above stops the build here instead of being drawn as
            // text.
            static_assert(std::is_same_v<T, GlyphOrder>);
            draw_glyphs(fb, clip, o, depth, palette, glyphs);
        }
    }
};

}  // namespace

void apply(Framebuffer& fb, const Order::Draw& draw, std::uint16_t depth, const Palette& palette,
           const BitmapCache& bitmaps, const BrushCache& brushes, GlyphCache& glyphs) {
    std::visit(Paint{fb, clip_from_bounds(fb, draw.bounds), depth, palette, bitmaps, brushes, glyphs}, draw.order);
}

void apply(Framebuffer& fb, const OrderItem& item, std::uint16_t depth, const Palette& palette,
           const BitmapCache& bitmaps, const BrushCache& brushes, GlyphCache& glyphs) {
    if (auto* s = std::get_if<StoredOrder>(&item.order)) {
        // A stored order brings its own bounds, and item.bounds is not used for it. Anything but a
        // draw is skipped.
        if (auto* draw = std::get_if<Order::Draw>(&s->order->value))
            apply(fb, *draw, depth, palette, bitmaps, brushes, glyphs);
        return;
    }
    const Paint paint{fb, clip_from_bounds(fb, item.bounds), depth, palette, bitmaps, brushes, glyphs};
    std::visit(
        [&](const auto& o) {
            // The visitor is instantiated for StoredOrder too, though that case returned above;
            // without this test Paint's static_assert would fail.
            if constexpr (!std::is_same_v<std::decay_t<decltype(o)>, StoredOrder>) paint(o);
        },
        item.order);
}

}  // namespace velmora::rdp::painter
