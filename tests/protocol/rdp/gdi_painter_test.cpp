/*
 * Drives painter::apply over a 16 by 12 framebuffer and checks the pixels, the dirty extents or
 * the error that come out. The tests go through Scene, which owns the framebuffer and the caches
 * that orders look things up in, so a test fills a cache first and then draws. Raster operations
 * are compared pixel by pixel with naive_rop3, computed from a framebuffer copy taken before the
 * draw. The helpers clip_rect, build_pattern and glyph_offset are also called directly where a
 * drawn result would hide their exact return values.
 */
#include <gtest/gtest.h>

#include "protocol/rdp/gdi/painter.hpp"
#include "protocol/rdp/rdp_test_util.hpp"

namespace velmora::rdp {
namespace gdi_painter_test {

using test::catch_rdp;

// A small framebuffer with distinct pixels, the caches and a 24-bit session.
struct Scene {
    Framebuffer fb{16, 12};
    Palette palette;
    BitmapCache bitmaps;
    BrushCache brushes;
    GlyphCache glyphs;
    std::uint16_t depth = 24;

    Scene() {
        // 29 is odd, so the bytes run through 256 values before repeating and neighbouring pixels
        // differ. At four bytes a pixel the pattern returns after 64 pixels, which is four rows.
        // Alpha bytes are not 0xFF here, so a pixel that was written can be told from one left
        // alone.
        for (std::size_t i = 0; i < fb.rgba.size(); ++i) fb.rgba[i] = std::uint8_t(i * 29 + 3);
    }
    void draw(DrawOrder order, std::optional<OrderBounds> bounds = std::nullopt) {
        // Reads depth and the caches at call time, so a test may change them between draws. Errors
        // thrown by the painter pass through to catch_rdp.
        painter::apply(fb, Order::Draw{std::move(order), bounds}, depth, palette, bitmaps, brushes, glyphs);
    }
    std::uint32_t px(int x, int y) const { return fb.read_pixel(std::uint16_t(x), std::uint16_t(y)); }
};

// Naive reference: the ROP3 of one bit triple, bit by bit over 32 bits.
std::uint32_t naive_rop3(std::uint8_t rop, std::uint32_t p, std::uint32_t s, std::uint32_t d) {
    std::uint32_t out = 0;
    for (int bit = 0; bit < 24; ++bit) {
        // The three bits form an index into rop with the pattern highest and the destination
        // lowest. For 0x5A with s = 0, p = 1 and d = 0 give index 4, which is set, while p = 1 and
        // d = 1 give index 5, which is clear: pattern XOR destination. Only 24 bits are computed,
        // and alpha is forced to 0xFF.
        int i = int(((p >> bit) & 1) << 2 | ((s >> bit) & 1) << 1 | ((d >> bit) & 1));
        out |= std::uint32_t((rop >> i) & 1) << bit;
    }
    return out | 0xFF000000u;
}

TEST(GdiPainter, clip_rect_and_bounds) {
    // The Rect holds edges with right and bottom exclusive, while the four numbers after it are x,
    // y, width and height: y 5 and height 2 give the rows 5 to 7.
    EXPECT_EQ(painter::clip_rect(Rect{2, 2, 10, 10}, 0, 5, 100, 2), (Rect{2, 5, 10, 7}));
    EXPECT_TRUE(painter::clip_rect(Rect{0, 0, 10, 10}, 20, 20, 5, 5).empty());
    // x plus width does not fit in 32 signed bits. The sum must not wrap to a negative right edge;
    // both edges end up clamped to 10, which leaves no width.
    EXPECT_EQ(painter::clip_rect(Rect{0, 0, 10, 10}, 0x7FFFFFF0, 0, 0x7FFFFFF0, 1), (Rect{10, 0, 10, 1}));

    Scene s;
    Bytes before = s.fb.rgba;
    s.draw(OpaqueRect{0, 0, 16, 12, 0x0000FF}, OrderBounds{100, 100, 200, 200});
    s.draw(OpaqueRect{0, 0, 16, 12, 0x0000FF}, OrderBounds{-50, -50, -10, -10});
    EXPECT_EQ(s.fb.rgba, before);
    s.draw(OpaqueRect{0, 0, 16, 12, 0x0000FF}, OrderBounds{2, 3, 4, 5});  // inclusive bounds
    // Inclusive bounds 2 to 4 become the exclusive edge 5. The extents also show that the two
    // draws outside the framebuffer marked nothing dirty.
    EXPECT_EQ(s.fb.take_dirty_extents(), (Rect{2, 3, 5, 6}));
    EXPECT_EQ(s.px(4, 5), 0xFF0000FFu);
}

TEST(GdiPainter, patblt_with_hatch_matches_per_pixel_reference) {
    Scene s;
    Framebuffer before = s.fb;
    OrderBrush brush;
    brush.style = 2;
    brush.hatch = 2;
    brush.org_x = 3;
    brush.org_y = 1;
    s.draw(PatBlt{1, 2, 12, 9, 0x00FFFFFF, 0x00000000, brush, 0x5A});
    const std::uint8_t rows[8] = {0xFE, 0xFD, 0xFB, 0xF7, 0xEF, 0xDF, 0xBF, 0x7F};
    for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 16; ++x) {
            std::uint32_t want = before.read_pixel(std::uint16_t(x), std::uint16_t(y));
            if (x >= 1 && x < 13 && y >= 2 && y < 11) {
                // The tile is anchored at the brush origin (3,1), not at the rectangle. Adding 8
                // before the second modulo keeps the index positive left of the origin: x = 1
                // gives -2, then column 6.
                const int r = ((y - 1) % 8 + 8) % 8, c = ((x - 3) % 8 + 8) % 8;
                const std::uint32_t p = (rows[r] & (0x80 >> c)) ? 0xFFFFFFFFu : 0xFF000000u;
                // PatBlt has no source, so 0 is passed for it; 0x5A gives the same result for
                // either source bit.
                want = naive_rop3(0x5A, p, 0, want);
            }
            ASSERT_EQ(s.px(x, y), want) << x << "," << y;
        }
}

TEST(GdiPainter, brush_errors_and_tiles) {
    Scene s;
    OrderBrush brush;
    brush.style = 1;
    auto e = catch_rdp([&] { s.draw(PatBlt{0, 0, 4, 4, 0, 0, brush, 0xF0}); });
    EXPECT_EQ(e.kind, RdpError::Unsupported);
    EXPECT_EQ(e.message, "unimplemented brush style: 0x01");
    brush.style = 2;
    brush.hatch = 6;
    EXPECT_EQ(catch_rdp([&] { s.draw(PatBlt{0, 0, 4, 4, 0, 0, brush, 0xF0}); }).message, "invalid brush hatch style: 6");
    // The hatch field still holds 6 from the case above. With style 0x81 it is the brush cache
    // index instead, which is why both misses below report 6, and bpp picks the monochrome or the
    // colour cache.
    brush.style = 0x81;
    brush.bpp = 1;
    EXPECT_EQ(catch_rdp([&] { s.draw(PatBlt{0, 0, 4, 4, 0, 0, brush, 0xF0}); }).message, "monochrome brush cache miss: 6");
    brush.bpp = 32;
    EXPECT_EQ(catch_rdp([&] { s.draw(PatBlt{0, 0, 4, 4, 0, 0, brush, 0xF0}); }).message, "color brush cache miss: 6");

    OrderBrush hatch0;
    hatch0.style = 2;
    hatch0.hatch = 0;
    // Called without drawing so that the 64 tile colours can be read directly: hatch 0 is one
    // black line in row 3 on white.
    BrushPattern p = painter::build_pattern(hatch0, 0x000000, 0xFFFFFF, 24, s.palette, s.brushes);
    const auto& t = std::get<TileBrush>(p);
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) EXPECT_EQ(t.colors[r * 8 + c], r == 3 ? 0xFF000000u : 0xFFFFFFFFu) << r << c;
}

TEST(GdiPainter, eight_bit_colour_before_palette_draws_nothing) {
    Scene s;
    s.depth = 8;
    Bytes before = s.fb.rgba;
    // The colour 7 is a palette index at this depth and cannot be resolved yet. The error has to
    // come before the first pixel is written, as the comparison at the end requires.
    auto e = catch_rdp([&] { s.draw(OpaqueRect{0, 0, 4, 4, 7}); });
    EXPECT_EQ(e.message, "received 8bpp drawing color but the server has not sent a palette yet");
    e = catch_rdp([&] { s.draw(MultiOpaqueRect{{{0, 0, 2, 2}}, 7}); });
    EXPECT_EQ(e.kind, RdpError::Protocol);
    EXPECT_EQ(s.fb.rgba, before);
}

TEST(GdiPainter, scrblt_shifts_its_source_with_the_clip) {
    Scene s;
    Framebuffer before = s.fb;
    // Destination (2,0)-(6,2) from source (0,4), clipped on the left to x = 4.
    s.draw(ScrBlt{2, 0, 4, 2, 0, 4, 0xCC}, OrderBounds{4, 0, 15, 11});
    // Clipping moves the left edge from 2 to 4, so the source moves by the same 2, from (0,4) to
    // (2,4). The copy sets alpha to 0xFF, which the original pixel lacks.
    EXPECT_EQ(s.px(4, 0), before.read_pixel(2, 4) | 0xFF000000u);
    EXPECT_EQ(s.px(3, 0), before.read_pixel(3, 0));
    // The check applies to the shifted source: -3 plus the 2 clipped columns gives the -1 in the
    // message.
    auto e = catch_rdp([&] { s.draw(ScrBlt{2, 0, 4, 2, -3, 4, 0xCC}, OrderBounds{4, 0, 15, 11}); });
    EXPECT_EQ(e.message, "ScrBlt source coordinates are negative: (-1,4)");
}

TEST(GdiPainter, memblt_checks_source_and_skips_empty_slots) {
    Scene s;
    Bytes before = s.fb.rgba;
    EXPECT_NO_THROW(s.draw(MemBlt{0, 0, 4, 4, 0, 0, 0, 5, 0xCC}));  // empty slot
    EXPECT_EQ(s.fb.rgba, before);
    // Slot 0 is empty too, so this error shows that the coordinates are checked before the cache
    // lookup. The limit is what fits in 16 bits: 65535 passes below.
    auto e = catch_rdp([&] { s.draw(MemBlt{0, 0, 4, 4, 65536, 0, 0, 0, 0xCC}); });
    EXPECT_EQ(e.message, "MemBlt source coordinates are invalid: (65536,0)");
    EXPECT_NO_THROW(s.draw(MemBlt{0, 0, 4, 4, 65535, 0, 0, 0, 0xCC}));
    EXPECT_THROW(s.draw(Mem3Blt{0, 0, 4, 4, -1, 0, 0, 0, OrderBrush{}, 0, 0, 0xCC}), RdpProtocolError);
}

TEST(GdiPainter, memblt_matches_per_pixel_reference) {
    Scene s;
    RfxContext rfx;
    Order::CacheBitmap cb;
    cb.cache_id = 1;
    cb.cache_index = 3;
    cb.width = 4;
    cb.height = 3;
    cb.bpp = 24;
    for (int i = 0; i < 4 * 3; ++i) cb.data.insert(cb.data.end(), {std::uint8_t(i * 20), std::uint8_t(i), std::uint8_t(255 - i)});
    s.bitmaps.store(cb, s.palette, rfx);
    const CachedBitmap* bmp = s.bitmaps.get(1, 3);
    ASSERT_NE(bmp, nullptr);
    Framebuffer before = s.fb;
    // The source starts at (1,1) in a 4 by 3 bitmap, which leaves 3 by 2 pixels of the 10 by 10
    // asked for. The bounds cut one column more, so 2 by 2 pixels are drawn, from source column 2.
    s.draw(MemBlt{5, 5, 10, 10, 1, 1, 1, 3, 0x88}, OrderBounds{6, 0, 100, 100});  // S and D, clipped left by one
    for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 16; ++x) {
            std::uint32_t want = before.read_pixel(std::uint16_t(x), std::uint16_t(y));
            if (x >= 6 && x < 6 + 2 && y >= 5 && y < 5 + 2) {
                const int bx = 2 + (x - 6), by = 1 + (y - 5);
                std::uint32_t sp;
                // The expected source comes from the cached pixels, so this test judges the blit
                // and not how store converts the bitmap.
                std::memcpy(&sp, bmp->pixels.data() + (by * 4 + bx) * 4, 4);
                want = naive_rop3(0x88, 0, sp & 0xFFFFFF, want);
            }
            ASSERT_EQ(s.px(x, y), want) << x << "," << y;
        }
}

TEST(GdiPainter, lines_and_polylines) {
    Scene s;
    s.draw(LineTo{0, 0, 3, 1, 0, 0x0000FF, 13, 0, 1});
    EXPECT_EQ(s.px(2, 1), 0xFF0000FFu);
    // The points are deltas, each from the vertex before it: (0,11) goes to (5,11) and then to
    // (5,8).
    s.draw(Polyline{0, 11, {{5, 0}, {0, -3}}, 0x00FF00, 13});
    EXPECT_EQ(s.px(5, 11), 0xFF00FF00u);
    EXPECT_EQ(s.px(5, 8), 0xFF00FF00u);
    EXPECT_EQ(catch_rdp([&] { s.draw(LineTo{0, 0, 3, 1, 0, 0, 0, 0, 1}); }).message, "unknown binary raster operation: 0");
}

// One 8x2 glyph whose rows are solid.
CachedGlyph solid_glyph(std::uint16_t index, std::uint16_t cx = 8, std::int32_t x = 0) {
    CachedGlyph g;
    g.cache_index = index;
    g.cx = cx;
    g.cy = 2;
    g.x = x;
    // Rows take whole bytes, so a 2 pixel wide glyph still has 8 set bits in each row. Drawing
    // must stop at cx and ignore the rest.
    g.data = Bytes(std::size_t((cx + 7) / 8) * 2, 0xFF);
    return g;
}

// Text order whose op rectangle runs past the right edge of the framebuffer on purpose. The edges
// are inclusive, and the callers set the pen position and override edges as needed.
GlyphOrder text(Bytes data) {
    GlyphOrder g;
    g.data = std::move(data);
    g.back_color = 0x0000FF;  // text: red
    g.fore_color = 0x00FF00;  // background: green
    g.bk_left = 0, g.bk_top = 0, g.bk_right = 15, g.bk_bottom = 11;
    g.op_left = 1, g.op_top = 1, g.op_right = 20, g.op_bottom = 2;
    g.fl_accel = 0x02;
    return g;
}

TEST(GdiPainter, glyph_background_and_pen) {
    Scene s;
    s.glyphs.store(0, solid_glyph(1, 2));
    // The data is pairs of glyph index and pen delta: glyph 1 at 0, then glyph 1 again 4 pixels
    // further.
    GlyphOrder g = text(test::bytes({1, 0, 1, 4}));
    g.x = 0, g.y = 5;
    s.draw(g);
    // Background spans op left to op right inclusive, cut at the width.
    EXPECT_EQ(s.px(15, 1), 0xFF00FF00u);
    EXPECT_EQ(s.px(1, 2), 0xFF00FF00u);
    EXPECT_NE(s.px(0, 1), 0xFF00FF00u);
    EXPECT_EQ(s.px(0, 5), 0xFF0000FFu);
    EXPECT_EQ(s.px(4, 5), 0xFF0000FFu);  // second glyph 4 pixels right
    EXPECT_NE(s.px(2, 5), 0xFF0000FFu);

    Scene r;
    r.glyphs.store(0, solid_glyph(1, 2));
    GlyphOrder red = text(test::bytes({1, 0}));
    // Marks the op rectangle as not to be filled. With the glyph off screen as well, the order
    // must leave the framebuffer untouched.
    red.op_redundant = true;
    Bytes before = r.fb.rgba;
    red.x = 20;  // glyph off screen
    r.draw(red);
    EXPECT_EQ(r.fb.rgba, before);

    // op bottom -32768 with flags 0x0F takes all four edges from bk.
    Scene f;
    f.glyphs.store(0, solid_glyph(1, 2));
    GlyphOrder fast = text(test::bytes({1, 0}));
    fast.bk_left = 2, fast.bk_top = 3, fast.bk_right = 5, fast.bk_bottom = 4;
    // op_top carries the four flag bits here instead of a coordinate. The pen at 100 keeps the
    // glyph out of the dirty extents, which then show the background alone.
    fast.op_left = 9, fast.op_right = 9, fast.op_top = 0x0F, fast.op_bottom = -32768;
    fast.x = 100;
    f.draw(fast);
    EXPECT_EQ(f.fb.take_dirty_extents(), (Rect{2, 3, 6, 5}));
}

TEST(GdiPainter, glyph_offsets) {
    std::int32_t x = 0, y = 0;
    Bytes d = test::bytes({0x80, 0xFF, 0xFF});
    // 0x80 announces a 16-bit little-endian delta, so three bytes are consumed and 3 is returned
    // as the next position. FF FF is unsigned: 65535, not -1. Flag 0x04, added below, sends the
    // delta to y.
    EXPECT_EQ(painter::glyph_offset(d, 0, x, y, 0, 0x02), 3u);
    EXPECT_EQ(x, 65535);
    EXPECT_EQ(y, 0);
    x = 0;
    EXPECT_EQ(painter::glyph_offset(d, 0, x, y, 0, 0x06), 3u);
    EXPECT_EQ(y, 65535);
    EXPECT_EQ(painter::glyph_offset(d, 1, x, y, 3, 0x02), 1u);  // fixed increment: no delta
    auto e = catch_rdp([&] { painter::glyph_offset(test::bytes({0x80, 1}), 0, x, y, 0, 0x02); });
    EXPECT_EQ(e.kind, RdpError::Underrun);
    EXPECT_EQ(e.message, "glyph 16-bit offset data underrun at 1: data=[80, 01]");
    EXPECT_EQ(catch_rdp([&] { painter::glyph_offset(test::bytes({1}), 1, x, y, 0, 0); }).message,
              "glyph offset data underrun at 1: data=[01]");
}

TEST(GdiPainter, glyph_fragments) {
    struct Case {
        Bytes data;
        const char* message;
    };
    const Case cases[] = {
        {test::bytes({0xFF, 0x05, 0x02}), "glyph ADD fragment size 2 exceeds preceding bytes 0: data=[ff, 05, 02]"},
        {test::bytes({1, 0, 0xFF, 0x05}), "glyph ADD fragment is missing cacheIndex/size: data=[01, 00, ff, 05]"},
        {test::bytes({0xFE}), "glyph USE fragment is missing cacheIndex: data=[fe]"},
        {test::bytes({0xFE, 9}), "glyph fragment cache miss: index=9"},
        {test::bytes({7, 0}), "glyph cache miss: cell 0 index 7"},
    };
    for (const auto& c : cases) {
        // A new scene for each case keeps fragments and cached glyphs of one case from satisfying
        // the next.
        Scene s;
        s.glyphs.store(0, solid_glyph(1, 2));
        EXPECT_EQ(catch_rdp([&] { s.draw(text(c.data)); }).message, c.message);
    }

    // Add a fragment of two glyphs, then use it: the run is drawn again.
    Scene s;
    s.glyphs.store(0, solid_glyph(1, 1));
    // After two glyph pairs, FF 3 4 stores the 4 bytes just before it as fragment 3, and FE 3 5
    // replays them with delta 5. Glyphs one pixel wide make each pen position a single column.
    GlyphOrder g = text(test::bytes({1, 0, 1, 2, 0xFF, 3, 4, 0xFE, 3, 5}));
    g.op_redundant = true;
    s.draw(g);
    EXPECT_EQ(s.glyphs.fragment_get(3), test::bytes({1, 0, 1, 2}));
    // Pen: 0, then 2; the USE delta (5) moves the pen to 7 since the fragment's second byte is 0;
    // its glyphs land at 7 and 9.
    for (int x : {0, 2, 7, 9}) EXPECT_EQ(s.px(x, 0), 0xFF0000FFu) << x;

    // A fragment whose second byte is not 0 ignores the delta after the index.
    Scene t;
    t.glyphs.store(0, solid_glyph(1, 1));
    t.glyphs.fragment_put(4, test::bytes({1, 3}));
    GlyphOrder u = text(test::bytes({0xFE, 4, 6}));
    u.op_redundant = true;
    t.draw(u);
    EXPECT_EQ(t.px(3, 0), 0xFF0000FFu);
    // Column 9 would be reached only if the delta 6 were added to the fragment's own 3.
    EXPECT_NE(t.px(9, 0), 0xFF0000FFu);
}

}  // namespace
}  // namespace velmora::rdp
