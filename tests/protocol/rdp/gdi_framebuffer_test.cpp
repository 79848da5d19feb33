#include <gtest/gtest.h>

#include <png.h>
#include <turbojpeg.h>

#include <cstring>
#include <limits>

#include "protocol/rdp/gdi/cache.hpp"
#include "protocol/rdp/gdi/framebuffer.hpp"
#include "protocol/rdp/rdp_test_util.hpp"

namespace velmora::rdp {
namespace gdi_framebuffer_test {

using test::catch_rdp;

// The limited-range formulas, written out per pixel.
struct Yuv {
    int y, u, v;
};
Yuv yuv(int r, int g, int b, bool bt709) {
    if (bt709)
        return {((47 * r + 157 * g + 16 * b + 128) >> 8) + 16, ((-26 * r - 86 * g + 112 * b + 128) >> 8) + 128,
                ((112 * r - 102 * g - 10 * b + 128) >> 8) + 128};
    return {((66 * r + 129 * g + 25 * b + 128) >> 8) + 16, ((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128,
            ((112 * r - 94 * g - 18 * b + 128) >> 8) + 128};
}

Bytes solid_rgba(std::size_t pixels, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    Bytes out;
    out.reserve(pixels * 4);
    for (std::size_t i = 0; i < pixels; ++i) out.insert(out.end(), {r, g, b, 0});
    return out;
}

TEST(GdiNv12, new_picture_is_limited_range_black) {
    Nv12Image img(3, 3);
    EXPECT_EQ(img.luma, PictureBytes(9, 16));
    EXPECT_EQ(img.chroma, PictureBytes(6, 128));
}

TEST(GdiNv12, known_colours_follow_the_matrix_of_the_width) {
    struct Case {
        std::uint16_t width;
        std::uint8_t r, g, b;
        int y, u, v;
    };
    const Case cases[] = {
        {16, 255, 255, 255, 235, 128, 128}, {1280, 255, 255, 255, 235, 128, 128},
        {16, 0, 0, 0, 16, 128, 128},        {1280, 0, 0, 0, 16, 128, 128},
        {1279, 255, 0, 0, yuv(255, 0, 0, false).y, yuv(255, 0, 0, false).u, yuv(255, 0, 0, false).v},
        {1280, 255, 0, 0, yuv(255, 0, 0, true).y, yuv(255, 0, 0, true).u, yuv(255, 0, 0, true).v},
    };
    for (const auto& c : cases) {
        Nv12Image img(c.width, 2);
        Bytes src = solid_rgba(std::size_t(c.width) * 2, c.r, c.g, c.b);
        img.blit_rgba(Rect{0, 0, c.width, 2}, src, std::size_t(c.width) * 4, 0, 0);
        EXPECT_EQ(img.luma[0], c.y) << c.width;
        EXPECT_EQ(img.chroma[0], c.u) << c.width;
        EXPECT_EQ(img.chroma[1], c.v) << c.width;
    }
    EXPECT_NE(yuv(255, 0, 0, false).y, yuv(255, 0, 0, true).y);  // the two matrices do differ
}

TEST(GdiNv12, random_pictures_match_the_per_pixel_formulas) {
    for (std::uint16_t w : {40, 37, 1290}) {
        const std::uint16_t h = 6;
        Bytes src(std::size_t(w) * h * 4);
        std::uint32_t seed = 12345;
        for (auto& b : src) b = std::uint8_t((seed = seed * 1103515245 + 12345) >> 16);
        Nv12Image img(w, h);
        img.blit_rgba(Rect{0, 0, w, h}, src, std::size_t(w) * 4, 0, 0);
        const bool bt709 = w >= 1280;
        for (int r = 0; r < h; r += 2)
            for (int c = 0; c < w; c += 2) {
                int us = 0, vs = 0, n = 0;
                for (int dy = 0; dy < 2; ++dy)
                    for (int dx = 0; dx < 2 && c + dx < w; ++dx) {
                        const std::uint8_t* p = src.data() + ((r + dy) * w + c + dx) * 4;
                        const Yuv e = yuv(p[0], p[1], p[2], bt709);
                        ASSERT_EQ(img.luma[(r + dy) * w + c + dx], e.y) << w << " " << c << "," << r + dy;
                        us += e.u, vs += e.v, ++n;
                    }
                if (c + 1 >= w) continue;  // an odd last column has no pair
                ASSERT_EQ(img.chroma[r / 2 * w + c], us / n) << w << " " << c << "," << r;
                ASSERT_EQ(img.chroma[r / 2 * w + c + 1], vs / n) << w << " " << c << "," << r;
            }
    }
}

TEST(GdiNv12, one_pixel_converts_its_whole_block_and_averages_chroma) {
    Nv12Image img(8, 8);
    Bytes src(8 * 8 * 4, 0);
    const int colours[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {200, 100, 50}};
    const int at[4][2] = {{2, 2}, {3, 2}, {2, 3}, {3, 3}};
    int us = 0, vs = 0;
    for (int i = 0; i < 4; ++i) {
        std::uint8_t* p = src.data() + (at[i][1] * 8 + at[i][0]) * 4;
        p[0] = std::uint8_t(colours[i][0]), p[1] = std::uint8_t(colours[i][1]), p[2] = std::uint8_t(colours[i][2]);
        us += yuv(colours[i][0], colours[i][1], colours[i][2], false).u;
        vs += yuv(colours[i][0], colours[i][1], colours[i][2], false).v;
    }
    img.blit_rgba(Rect{3, 3, 4, 4}, src, 32, 3, 3);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(img.luma[at[i][1] * 8 + at[i][0]], yuv(colours[i][0], colours[i][1], colours[i][2], false).y);
    EXPECT_EQ(img.chroma[1 * 8 + 2], us / 4);
    EXPECT_EQ(img.chroma[1 * 8 + 3], vs / 4);
    EXPECT_EQ(img.luma[4 * 8 + 4], 16);  // outside the block
    EXPECT_EQ(img.chroma[0], 128);
}

TEST(GdiNv12, widening_before_the_source_takes_the_edge_pixel) {
    // A 1x1 source for the rectangle (1,1)-(2,2): the widened block reads only that pixel.
    Nv12Image img(4, 4);
    Bytes src = {255, 255, 255, 0};
    img.blit_rgba(Rect{1, 1, 2, 2}, src, 4, 0, 0);
    EXPECT_EQ(img.luma[0], 235);
    EXPECT_EQ(img.luma[1], 235);
    EXPECT_EQ(img.luma[5], 235);
    // A short source: pixels beyond it are skipped, nothing read past the end.
    Nv12Image img2(4, 4);
    img2.blit_rgba(Rect{0, 0, 4, 4}, Bytes(3 * 4, 255), 16, 0, 0);
    EXPECT_EQ(img2.luma[2], 235);
    EXPECT_EQ(img2.luma[3], 16);
}

TEST(GdiNv12, blit_tile_copies_chroma_only_at_even_origins) {
    Bytes tl(64 * 64), tc(64 * 32);
    for (std::size_t i = 0; i < tl.size(); ++i) tl[i] = std::uint8_t(i * 7);
    for (std::size_t i = 0; i < tc.size(); ++i) tc[i] = std::uint8_t(i * 3 + 1);
    Nv12Image even(128, 128), odd(128, 128);
    even.blit_tile(64, 64, Rect{0, 0, 128, 128}, tl, tc, 64);
    odd.blit_tile(63, 64, Rect{0, 0, 128, 128}, tl, tc, 64);
    EXPECT_EQ(even.luma[65 * 128 + 66], tl[1 * 64 + 2]);
    EXPECT_EQ(even.chroma[33 * 128 + 66], tc[1 * 64 + 2]);
    EXPECT_EQ(odd.luma[65 * 128 + 65], tl[1 * 64 + 2]);
    EXPECT_EQ(odd.chroma, PictureBytes(128 * 64, 128));
    // A short tile plane skips its rows instead of reading past the end.
    Nv12Image short_tile(64, 64);
    short_tile.blit_tile(0, 0, Rect{0, 0, 64, 64}, ByteView(tl).first(100), ByteView(tc).first(10), 64);
    EXPECT_EQ(short_tile.luma[0], tl[0]);
    EXPECT_EQ(short_tile.luma[64 * 2], 16);
}

TEST(GdiNv12, blit_from_copies_planes_and_ignores_outside_starts) {
    Nv12Image src(8, 8), dst(8, 7);
    for (std::size_t i = 0; i < src.luma.size(); ++i) src.luma[i] = std::uint8_t(i);
    for (std::size_t i = 0; i < src.chroma.size(); ++i) src.chroma[i] = std::uint8_t(200 + i);
    dst.blit_from(src, Rect{0, 0, 8, 7}, 0, 0);
    EXPECT_EQ(dst.luma[6 * 8 + 7], 6 * 8 + 7);
    EXPECT_EQ(dst.chroma[2 * 8 + 3], 200 + 2 * 8 + 3);
    EXPECT_EQ(dst.chroma[3 * 8], 128);  // the odd height's last chroma row stays
    Nv12Image before = dst;
    dst.blit_from(src, Rect{9, 0, 12, 2}, 0, 0);
    dst.blit_from(src, Rect{0, 0, 2, 2}, 9, 0);
    EXPECT_EQ(dst.luma, before.luma);
    EXPECT_EQ(dst.chroma, before.chroma);
}

TEST(GdiNv12, aligned_copy_repeats_edges) {
    Nv12Image img(17, 9);
    for (std::size_t i = 0; i < img.luma.size(); ++i) img.luma[i] = std::uint8_t(i % 251);
    for (std::size_t i = 0; i < img.chroma.size(); ++i) img.chroma[i] = std::uint8_t(i % 241);
    Nv12Image a = img.copy_planes_aligned(16);
    ASSERT_EQ(a.width, 32);
    ASSERT_EQ(a.height, 16);
    for (int r = 0; r < 16; ++r) {
        const int sr = std::min(r, 8);
        for (int c = 17; c < 32; ++c) EXPECT_EQ(a.luma[r * 32 + c], img.luma[sr * 17 + 16]) << r << "," << c;
        EXPECT_EQ(a.luma[r * 32 + 3], img.luma[sr * 17 + 3]);
    }
    for (int r = 0; r < 8; ++r) {
        const int sr = std::min(r, 4);
        EXPECT_EQ(a.chroma[r * 32 + 17], img.chroma[sr * 17 + 15]);  // the last pair repeated
        EXPECT_EQ(a.chroma[r * 32 + 18], img.chroma[sr * 17 + 16]);
        EXPECT_EQ(a.chroma[r * 32 + 29], img.chroma[sr * 17 + 15]);
        EXPECT_EQ(a.chroma[r * 32 + 30], img.chroma[sr * 17 + 16]);
        EXPECT_EQ(a.chroma[r * 32 + 31], 128);  // no room for a pair
    }
    Nv12Image same = Nv12Image(32, 16).copy_planes_aligned(16);
    EXPECT_EQ(same.luma.size(), 512u);
}

TEST(GdiRect, edge_cases) {
    auto bad = catch_rdp([] { Rect::create(10, 10, 9, 20); });
    EXPECT_EQ(bad.message, "invalid rectangle coordinates: (10,10)-(9,20)");
    EXPECT_TRUE(Rect::create(10, 10, 10, 20).empty());
    EXPECT_EQ(catch_rdp([] { Rect::from_size(65535, 0, 1, 1); }).message, "rectangle width overflow: 65535+1");
    EXPECT_EQ(catch_rdp([] { Rect::from_size(0, 65535, 0, 1); }).message, "rectangle height overflow: 65535+1");
    EXPECT_EQ(Rect::from_size(65534, 0, 1, 1).right, 65535);
    EXPECT_TRUE(Rect::intersect(Rect{0, 0, 10, 10}, Rect{20, 20, 30, 30}).empty());
}

TEST(GdiFramebuffer, resize_and_size_cap) {
    Framebuffer fb(4, 4);
    fb.blit_mono(0, 0, 1, 1, 0, 0, test::bytes({0x80}), 1, 0xFF0000FF, Rect{0, 0, 4, 4});
    EXPECT_FALSE(fb.resize(4, 4));
    EXPECT_EQ(fb.read_pixel(0, 0), 0xFF0000FFu);
    EXPECT_TRUE(fb.resize(6, 2));
    EXPECT_EQ(fb.rgba, Bytes(6 * 2 * 4, 0));
    EXPECT_EQ(fb.nv12.width, 6);
    EXPECT_FALSE(fb.take_dirty_extents());
    for (const auto& size : {std::pair{65535, 65535}, std::pair{8193, 1}, std::pair{1, 8193}}) {
        const int w = size.first, h = size.second;
        auto e = catch_rdp([&] { fb.resize(std::uint16_t(w), std::uint16_t(h)); });
        EXPECT_EQ(e.message, fmt::format("desktop size out of range: {}x{}", w, h));
        EXPECT_EQ(e.kind, RdpError::Protocol);
        EXPECT_EQ(fb.width, 6);  // unchanged, nothing allocated
        EXPECT_EQ(fb.rgba.size(), 48u);
    }
    EXPECT_THROW(Framebuffer(9000, 10), RdpProtocolError);
    EXPECT_NO_THROW(Framebuffer(8192, 1));
}

TEST(GdiFramebuffer, dirty_extents_taken_once) {
    Framebuffer fb(200, 200);
    EXPECT_FALSE(fb.take_dirty_extents());
    fb.invalidate(Rect{5, 5, 6, 6});
    fb.invalidate(Rect{100, 100, 101, 101});
    fb.invalidate(Rect{50, 50, 50, 60});  // empty: ignored
    EXPECT_EQ(fb.take_dirty_extents(), (Rect{5, 5, 101, 101}));
    EXPECT_FALSE(fb.take_dirty_extents());
}

TEST(GdiFramebuffer, blit_bitmap_turns_rows_and_clips) {
    Framebuffer fb(100, 3);
    BitmapRect b{0, 0, 3, 1, 4, 2, {}};
    Bytes a = solid_rgba(4, 1, 1, 1), bb = solid_rgba(4, 2, 2, 2);
    b.rgba = test::concat(a, bb);
    fb.blit_bitmap(b);
    EXPECT_EQ(fb.read_pixel(0, 0) & 0xFF, 2u);  // row B on top
    EXPECT_EQ(fb.read_pixel(3, 1) & 0xFF, 1u);
    EXPECT_EQ(fb.take_dirty_extents(), (Rect{0, 0, 4, 2}));
    EXPECT_EQ(fb.nv12.luma[0], yuv(2, 2, 2, false).y);  // mirror synced

    BitmapRect wide{98, 0, 65535, 0, 4, 1, solid_rgba(4, 9, 9, 9)};
    fb.blit_bitmap(wide);
    EXPECT_EQ(fb.take_dirty_extents(), (Rect{98, 0, 100, 1}));

    BitmapRect outside{100, 0, 103, 0, 4, 1, Bytes(3)};  // wrong length but off screen
    EXPECT_NO_THROW(fb.blit_bitmap(outside));
    BitmapRect bad{0, 0, 3, 0, 4, 1, Bytes(15)};
    EXPECT_EQ(catch_rdp([&] { fb.blit_bitmap(bad); }).message, "bitmap pixel length mismatch: need 16 have 15");
    EXPECT_FALSE(fb.take_dirty_extents());
}

TEST(GdiFramebuffer, blit_surface_copies_visible_columns) {
    Framebuffer fb(10, 2);
    Bytes src = solid_rgba(8 * 2, 7, 7, 7);
    fb.blit_surface(Rect{6, 0, 14, 2}, src, 32, 0, 0);
    EXPECT_EQ(fb.read_pixel(9, 1) & 0xFF, 7u);
    EXPECT_EQ(fb.take_dirty_extents(), (Rect{6, 0, 10, 2}));
    EXPECT_EQ(fb.copy_rgba(Rect{8, 1, 10, 2}), (Bytes{7, 7, 7, 0, 7, 7, 7, 0}));
}

// Raster operations against per-pixel references.
Framebuffer patterned(std::uint16_t w, std::uint16_t h) {
    Framebuffer fb(w, h);
    for (std::size_t i = 0; i < fb.rgba.size(); ++i) fb.rgba[i] = std::uint8_t(i * 13 + 5);
    return fb;
}

TEST(GdiRaster, rop3_cases) {
    TileBrush tile;
    for (int i = 0; i < 64; ++i) tile.colors[i] = std::uint32_t(i);
    Framebuffer fb = patterned(16, 16);
    fb.blt_raster(Rect{0, 0, 16, 16}, tile, 0xF0, std::nullopt);
    EXPECT_EQ(fb.read_pixel(9, 10), 0xFF000000u | (2 * 8 + 1));

    auto e = catch_rdp([&] { fb.blt_raster(Rect{0, 0, 4, 4}, SolidBrush{0}, 0xCC, std::nullopt); });
    EXPECT_EQ(e.message, "raster operation 0xcc requires a source operand but the drawing order provided none");
    EXPECT_NO_THROW(fb.blt_raster(Rect{0, 0, 4, 4}, SolidBrush{0x123456}, 0x5A, std::nullopt));

    Framebuffer inv = patterned(4, 4);
    const std::uint32_t before = inv.read_pixel(1, 2);
    inv.blt_raster(Rect{0, 0, 4, 4}, SolidBrush{0}, 0x55, std::nullopt);
    EXPECT_EQ(inv.read_pixel(1, 2), (~before & 0x00FFFFFFu) | 0xFF000000u);

    Framebuffer off = patterned(4, 4);
    Bytes keep = off.rgba;
    off.blt_raster(Rect{10, 0, 20, 4}, SolidBrush{0}, 0x00, std::nullopt);
    EXPECT_EQ(off.rgba, keep);

    // Every ROP3 code against the minterm table.
    for (int rop = 0; rop < 256; ++rop) {
        const std::uint32_t p = 0x00F0F0F0u ^ std::uint32_t(rop), s = 0x00CCCCCCu, d = 0x00AAAAAAu;
        std::uint32_t want = 0;
        for (int bit = 0; bit < 32; ++bit) {
            const int i = (((p >> bit) & 1) << 2) | (((s >> bit) & 1) << 1) | ((d >> bit) & 1);
            want |= std::uint32_t((rop >> i) & 1) << bit;
        }
        EXPECT_EQ(rop3_apply(std::uint8_t(rop), p, s, d), want | 0xFF000000u) << rop;
    }
}

TEST(GdiRaster, overlapping_copies_equal_a_copy_through_a_temporary) {
    struct Case {
        Rect dest;
        std::uint16_t sx, sy;
    };
    for (const Case& c : {Case{{0, 0, 10, 10}, 0, 1}, Case{{0, 1, 10, 11}, 0, 0}, Case{{1, 0, 11, 10}, 0, 0},
                          Case{{0, 0, 10, 10}, 1, 0}, Case{{2, 3, 9, 10}, 3, 1}}) {
        Framebuffer fb = patterned(12, 12);
        Framebuffer want = fb;
        Bytes tmp = fb.copy_rgba(Rect::from_size(c.sx, c.sy, c.dest.width(), c.dest.height()));
        for (std::size_t r = 0; r < c.dest.height(); ++r)
            for (std::size_t col = 0; col < c.dest.width(); ++col) {
                std::uint8_t* d = want.rgba.data() + ((c.dest.top + r) * 12 + c.dest.left + col) * 4;
                std::memcpy(d, tmp.data() + (r * c.dest.width() + col) * 4, 4);
                d[3] = 0xFF;
            }
        fb.blt_copy(c.dest, c.sx, c.sy, 0xCC);
        EXPECT_EQ(fb.rgba, want.rgba) << c.dest.left << "," << c.dest.top;
    }
    Framebuffer black = patterned(4, 4);
    black.blt_copy(Rect{0, 0, 4, 4}, 0, 0, 0xF0);
    EXPECT_EQ(black.read_pixel(3, 3), 0xFF000000u);
}

TEST(GdiRaster, bitmap_rop_takes_colour_only) {
    CachedBitmap bmp{Bytes{10, 20, 30, 0, 40, 50, 60, 0}, std::nullopt, 2, 1};
    Framebuffer fb(4, 4);
    fb.blt_bitmap_rop(Rect{1, 1, 4, 4}, bmp, 0, 0, SolidBrush{0}, 0xCC);
    EXPECT_EQ(fb.read_pixel(1, 1), 0xFF1E140Au);
    EXPECT_EQ(fb.read_pixel(2, 1), 0xFF3C3228u);
    EXPECT_EQ(fb.read_pixel(3, 1), 0u);
    EXPECT_EQ(fb.take_dirty_extents(), (Rect{1, 1, 3, 2}));
    fb.blt_bitmap_rop(Rect{0, 0, 4, 4}, bmp, 2, 0, SolidBrush{0}, 0xCC);
    EXPECT_FALSE(fb.take_dirty_extents());
}

TEST(GdiRaster, lines) {
    Framebuffer fb(8, 8);
    fb.draw_line(0, 0, 3, 1, Rect{0, 0, 8, 8}, 0x112233, 13);
    std::vector<std::pair<int, int>> got;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            if (fb.read_pixel(std::uint16_t(x), std::uint16_t(y))) got.push_back({x, y});
    EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{0, 0}, {1, 0}, {2, 1}, {3, 1}}));
    EXPECT_EQ(fb.read_pixel(2, 1), 0xFF112233u);
    EXPECT_EQ(fb.take_dirty_extents(), (Rect{0, 0, 4, 2}));

    Framebuffer one(8, 8);
    one.draw_line(5, 5, 5, 5, Rect{0, 0, 8, 8}, 1, 13);
    EXPECT_EQ(one.take_dirty_extents(), (Rect{5, 5, 6, 6}));

    // Far outside points clip without writing anywhere else.
    Framebuffer far(8, 8);
    far.draw_line(-1000, 4, 1000, 4, Rect{0, 0, 8, 8}, 1, 16);
    EXPECT_EQ(far.take_dirty_extents(), (Rect{0, 4, 8, 5}));

    EXPECT_NO_THROW(fb.draw_line(20, 20, 30, 20, Rect{0, 0, 8, 8}, 1, 0));
    EXPECT_EQ(catch_rdp([&] { fb.draw_line(0, 0, 3, 0, Rect{0, 0, 8, 8}, 1, 0); }).message,
              "unknown binary raster operation: 0");
    EXPECT_THROW(fb.draw_line(0, 0, 3, 0, Rect{0, 0, 8, 8}, 1, 17), RdpProtocolError);
}

TEST(GdiRaster, mono_masks) {
    Framebuffer fb(16, 2);
    fb.blit_mono(0, 0, 9, 1, 0, 0, test::bytes({0x80, 0x80}), 2, 0xFF00FF00, Rect{0, 0, 16, 2});
    for (int x = 0; x < 16; ++x) EXPECT_EQ(fb.read_pixel(std::uint16_t(x), 0) != 0, x == 0 || x == 8) << x;
    EXPECT_EQ(fb.take_dirty_extents(), (Rect{0, 0, 9, 1}));
    // One byte short: fails only when the missing byte lies inside the clip.
    EXPECT_NO_THROW(fb.blit_mono(0, 0, 9, 1, 0, 0, test::bytes({0x80}), 2, 1, Rect{0, 0, 8, 2}));
    auto e = catch_rdp([&] { fb.blit_mono(0, 0, 9, 1, 0, 0, test::bytes({0x80}), 2, 1, Rect{0, 0, 16, 2}); });
    EXPECT_EQ(e.kind, RdpError::Underrun);
    EXPECT_EQ(e.message, "glyph sample out of bounds: offset=1 len=1");
}

TEST(GdiPatches, records) {
    Bytes payload(10, 0xAB);
    Bytes rec = pack_patch(4, Rect{0, 0, 1920, 1080}, payload);
    ASSERT_EQ(rec.size(), 23u);
    EXPECT_EQ(Bytes(rec.begin(), rec.begin() + 13), test::bytes({4, 0, 0, 0, 0, 0x80, 7, 0x38, 4, 10, 0, 0, 0}));
    EXPECT_EQ(pack_patch(5, Rect{1, 2, 3, 4}, {}).size(), 13u);

    auto e = catch_rdp([] { encode_rgba_patches({{Rect{0, 0, 10, 10}, Bytes(399)}}, 75); });
    EXPECT_EQ(e.message, "dirty region pixel length mismatch: need 400 have 399");
    EXPECT_EQ(catch_rdp([] { encode_lossless_patch(Rect{0, 0, 10, 10}, Bytes(399)); }).message,
              "focus region pixel length mismatch: need 400 have 399");
    EXPECT_EQ(catch_rdp([] { encode_rgba_patches({{Rect{3, 0, 3, 10}, Bytes()}}, 75); }).message,
              "PNG encode size is zero: 0x10");
}

// The patches decoded back by the platform codecs.
Bytes decode_png(ByteView data, png_uint_32& w, png_uint_32& h) {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    EXPECT_TRUE(png_image_begin_read_from_memory(&img, data.data(), data.size()));
    img.format = PNG_FORMAT_RGBA;
    Bytes out(PNG_IMAGE_SIZE(img));
    EXPECT_TRUE(png_image_finish_read(&img, nullptr, out.data(), 0, nullptr));
    w = img.width, h = img.height;
    return out;
}

TEST(GdiPatches, png_below_4096_pixels_jpeg_from_there) {
    Bytes small(64 * 63 * 4), big = solid_rgba(64 * 64, 0, 128, 255);
    for (std::size_t i = 0; i < small.size(); ++i) small[i] = std::uint8_t(i * 31);
    Bytes out = encode_rgba_patches({{Rect{1, 2, 65, 65}, small}, {Rect{0, 0, 64, 64}, big}}, 90);
    ASSERT_GT(out.size(), 26u);
    EXPECT_EQ(out[0], 2);
    std::uint32_t n1;
    std::memcpy(&n1, out.data() + 9, 4);
    png_uint_32 w = 0, h = 0;
    EXPECT_EQ(decode_png(ByteView(out).subspan(13, n1), w, h), small);
    EXPECT_EQ(w, 64u);
    EXPECT_EQ(h, 63u);

    const std::size_t second = 13 + n1;
    EXPECT_EQ(out[second], 1);
    std::uint32_t n2;
    std::memcpy(&n2, out.data() + second + 9, 4);
    EXPECT_EQ(out.size(), second + 13 + n2);
    tjhandle tj = tjInitDecompress();
    int jw = 0, jh = 0, sub = 0, cs = 0;
    ASSERT_EQ(tjDecompressHeader3(tj, out.data() + second + 13, n2, &jw, &jh, &sub, &cs), 0);
    EXPECT_EQ(jw, 64);
    EXPECT_EQ(jh, 64);
    EXPECT_EQ(sub, TJSAMP_420);
    Bytes rgb(64 * 64 * 3);
    ASSERT_EQ(tjDecompress2(tj, out.data() + second + 13, n2, rgb.data(), 64, 0, 64, TJPF_RGB, 0), 0);
    tjDestroy(tj);
    EXPECT_NEAR(rgb[0], 0, 4);
    EXPECT_NEAR(rgb[1], 128, 4);
    EXPECT_NEAR(rgb[2], 255, 4);

    Bytes lossless = encode_lossless_patch(Rect{0, 0, 64, 63}, small);
    EXPECT_EQ(lossless[0], 2);
    EXPECT_EQ(decode_png(ByteView(lossless).subspan(13), w, h), small);
}

TEST(GdiQuality, latency_table) {
    struct Case {
        std::uint64_t ms;
        int quality;
        std::uint32_t bitrate;
        int bars;
    };
    const Case cases[] = {
        {0, 90, 12000000, 4},     {19, 90, 12000000, 4},    {20, 90, 12000000, 4},    {21, 89, 11825000, 4},
        {35, 75, 9375000, 4},     {36, 74, 9200000, 3},     {50, 60, 6750000, 3},     {65, 45, 4125000, 2},
        {66, 44, 3950000, 1},     {80, 30, 1500000, 1},     {81, 30, 1500000, 1},     {10000, 30, 1500000, 1},
        {std::numeric_limits<std::uint64_t>::max(), 30, 1500000, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(suggest_quality(c.ms), c.quality) << c.ms;
        EXPECT_EQ(suggest_bitrate(c.ms), c.bitrate) << c.ms;
        EXPECT_EQ(network_bars(c.ms), c.bars) << c.ms;
    }
}

}  // namespace
}  // namespace velmora::rdp
