/*
 * Checks colour conversion to RGBA and the rectangle and region arithmetic against literal
 * expected values. Order colours come back as one packed integer with red in the lowest byte,
 * while pixel blocks come back as bytes in R, G, B, A order. Regions are built by adding
 * rectangles one at a time, and both the band list and the extents are compared. Refused colour
 * input is checked by error kind and message text, refused rectangles only by exception type.
 */
#include <gtest/gtest.h>

#include "protocol/rdp/codec/color.hpp"
#include "protocol/rdp/codec/region.hpp"
#include "protocol/rdp/rdp_test_util.hpp"

namespace velmora::rdp {
namespace codec_color_region_test {

using test::bytes;

TEST(CodecColor, order_colors_by_depth) {
    Palette none;
    struct Case { std::uint32_t value; std::uint16_t depth; std::uint32_t rgba; };
    const Case cases[] = {
        {0x7FFF, 15, 0xFFFFFFFF}, {0x8000, 15, 0xFF000000}, {0xFFFF, 16, 0xFFFFFFFF},
        {0xF800, 16, 0xFF0000FF}, {0x07E0, 16, 0xFF00FF00},
        // wire bytes 33 22 11: red 0x33, green 0x22, blue 0x11; the top byte is ignored
        {0xAB112233, 24, 0xFF112233}, {0x00112233, 32, 0xFF112233},
    };
    for (const auto& c : cases)
        EXPECT_EQ(color::decode_order_color(c.value, c.depth, none), c.rgba) << std::hex << c.value << " @" << std::dec << c.depth;
    EXPECT_RDP_ERROR(color::decode_order_color(1, 8, none), RdpError::Protocol,
                     "received 8bpp drawing color but the server has not sent a palette yet");
    EXPECT_RDP_ERROR(color::decode_order_color(1, 4, none), RdpError::Unsupported, "unsupported drawing color depth: 4");
    Palette pal;
    pal.present = true;
    for (auto& e : pal.entries) e.alpha = 255;
    pal.entries[0] = {1, 2, 3, 255};
    // 0x100 is cut to index 0, whose bytes 1, 2, 3 pack with red lowest into 0xFF030201.
    EXPECT_EQ(color::decode_order_color(0x100, 8, pal), 0xFF030201u);  // low 8 bits only
    EXPECT_EQ(color::decode_order_color(1, 8, pal), 0xFF000000u);
}

TEST(CodecColor, pixel_blocks_to_rgba) {
    Palette none;
    // Source pixels are blue, green, red, so 1, 2, 3 becomes 3, 2, 1 and alpha is filled with
    // 0xFF.
    EXPECT_EQ(color::to_rgba(bytes({1, 2, 3, 4, 5, 6}), 2, 1, 24, none),
              bytes({3, 2, 1, 0xFF, 6, 5, 4, 0xFF}));
    // One pixel needs four bytes; the fifth, 0x99, is surplus and must not cause an error. The
    // fourth, 0x00, must not become alpha.
    EXPECT_EQ(color::to_rgba(bytes({0x10, 0x20, 0x30, 0x00, 0x99}), 1, 1, 32, none), bytes({0x30, 0x20, 0x10, 0xFF}));
    // Seven 32-bit pixels: whole groups of four and a tail convert alike; the X byte never leaks.
    Bytes bgrx, rgba;
    for (std::uint8_t i = 0; i < 7; ++i) {
        bgrx.insert(bgrx.end(), {std::uint8_t(i * 30 + 1), std::uint8_t(i * 30 + 2), std::uint8_t(i * 30 + 3), 0xA5});
        rgba.insert(rgba.end(), {std::uint8_t(i * 30 + 3), std::uint8_t(i * 30 + 2), std::uint8_t(i * 30 + 1), 0xFF});
    }
    EXPECT_EQ(color::to_rgba(bgrx, 7, 1, 32, none), rgba);
    // 0xFFFF at 15 bpp: bit 15 ignored, white; 0xF800 at 16 bpp: red
    EXPECT_EQ(color::to_rgba(bytes({0xFF, 0xFF}), 1, 1, 15, none), bytes({255, 255, 255, 255}));
    EXPECT_EQ(color::to_rgba(bytes({0x00, 0xF8}), 1, 1, 16, none), bytes({255, 0, 0, 255}));
    // 4 x 4 pixels at two bytes each need 32 bytes, so 31 is one short.
    EXPECT_RDP_ERROR(color::to_rgba(Bytes(31), 4, 4, 16, none), RdpError::Underrun, "bitmap data underrun: need 32 have 31");
    EXPECT_RDP_ERROR(color::to_rgba(Bytes(4), 1, 1, 12, none), RdpError::Unsupported, "unsupported bitmap color depth: 12");
    EXPECT_RDP_ERROR(color::to_rgba(Bytes(4), 1, 1, 8, none), RdpError::Protocol,
                     "received 8bpp bitmap but the server has not sent a palette yet");
    EXPECT_TRUE(color::to_rgba({}, 0, 7, 24, none).empty());
    // A huge size with a few bytes is refused before any allocation.
    EXPECT_RDP_ERROR(color::to_rgba(bytes({1, 2}), 65535, 65535, 24, none), RdpError::Protocol,
                     "raw bitmap too large: 65535x65535");
    Palette pal;
    pal.present = true;
    pal.entries[0] = {9, 8, 7, 255};
    pal.entries[1].alpha = 255;
    EXPECT_EQ(color::to_rgba(bytes({0, 1}), 2, 1, 8, pal), bytes({9, 8, 7, 255, 0, 0, 0, 255}));
}

TEST(CodecRect, construction_and_intersection) {
    EXPECT_EQ(Rect::create(1, 2, 3, 4), (Rect{1, 2, 3, 4}));
    EXPECT_THROW(Rect::create(3, 0, 2, 0), RdpProtocolError);
    EXPECT_THROW(Rect::create(0, 3, 0, 2), RdpProtocolError);
    EXPECT_EQ(Rect::from_size(10, 20, 5, 6), (Rect{10, 20, 15, 26}));
    // 65535 + 1 passes the largest 16-bit value, so the sum must be refused rather than wrap to 0.
    EXPECT_THROW(Rect::from_size(65535, 0, 1, 0), RdpProtocolError);
    EXPECT_THROW(Rect::from_size(0, 65000, 0, 1000), RdpProtocolError);
    EXPECT_EQ(Rect::intersect({0, 0, 10, 10}, {5, 5, 20, 20}), (Rect{5, 5, 10, 10}));
    // Disjoint inputs give left max(0, 20) = 20 but right min(10, 30) = 10; the result must be an
    // empty rectangle at 20, 20, not an inverted one.
    Rect miss = Rect::intersect({0, 0, 10, 10}, {20, 20, 30, 30});
    EXPECT_EQ(miss, (Rect{20, 20, 20, 20}));
    EXPECT_TRUE(miss.empty());
}

Region region_of(std::initializer_list<Rect> rs) {
    Region r;
    for (const Rect& x : rs) r.union_rect(x);
    return r;
}

TEST(CodecRegion, union_banding) {
    // The first two cases cover the same area, yet only the first joins the neighbours into one
    // rectangle, so the result depends on the order of adding. In the case with the corner overlap
    // at 5, 5 the rows split at y 5 and 10, and the middle band spans x 0 to 15.
    struct Case { std::vector<Rect> in; std::vector<Rect> out; Rect extents; };
    const Case cases[] = {
        {{{0, 0, 10, 10}, {10, 0, 20, 10}}, {{0, 0, 20, 10}}, {0, 0, 20, 10}},
        {{{10, 0, 20, 10}, {0, 0, 10, 10}}, {{0, 0, 10, 10}, {10, 0, 20, 10}}, {0, 0, 20, 10}},
        {{{0, 0, 10, 10}, {0, 10, 10, 20}}, {{0, 0, 10, 20}}, {0, 0, 10, 20}},
        {{{0, 0, 10, 10}, {5, 5, 15, 15}}, {{0, 0, 10, 5}, {0, 5, 15, 10}, {5, 10, 15, 15}}, {0, 0, 15, 15}},
        {{{0, 0, 10, 10}, {0, 20, 10, 30}}, {{0, 0, 10, 10}, {0, 20, 10, 30}}, {0, 0, 10, 30}},
        {{{0, 0, 10, 10}, {0, 20, 10, 30}, {0, 5, 10, 25}}, {{0, 0, 10, 30}}, {0, 0, 10, 30}},
        {{{5, 5, 5, 9}}, {{5, 5, 5, 9}}, {5, 5, 5, 9}},
        // a rectangle inside an existing one changes nothing
        {{{0, 0, 10, 10}, {2, 2, 4, 4}}, {{0, 0, 10, 10}}, {0, 0, 10, 10}},
        // above the extents
        {{{0, 10, 10, 20}, {0, 0, 10, 10}}, {{0, 0, 10, 20}}, {0, 0, 10, 20}},
    };
    for (const auto& c : cases) {
        Region r;
        for (const Rect& x : c.in) r.union_rect(x);
        EXPECT_EQ(r.rects, c.out) << c.in.size() << " rects, first " << c.in[0].left;
        EXPECT_EQ(r.extents, c.extents);
    }
}

TEST(CodecRegion, intersection_cuts_and_merges_bands) {
    // Holds three bands: x 0-10 for y 0-5, x 0-15 for y 5-10 and x 5-15 for y 10-15. Cutting at x
    // 6 leaves the first two with the same span 0-6, so they merge into y 0-10.
    Region three = region_of({{0, 0, 10, 10}, {5, 5, 15, 15}});
    Region cut = three.intersect_rect({0, 0, 6, 15});
    EXPECT_EQ(cut.rects, (std::vector<Rect>{{0, 0, 6, 10}, {5, 10, 6, 15}}));
    EXPECT_EQ(cut.extents, (Rect{0, 0, 6, 15}));
    EXPECT_EQ(three.rects.size(), 3u);  // input unchanged

    Region miss = three.intersect_rect({100, 100, 200, 200});
    EXPECT_TRUE(miss.rects.empty());
    EXPECT_EQ(miss.extents, (Rect{0, 0, 0, 0}));

    Region one = region_of({{0, 0, 100, 100}});
    EXPECT_EQ(one.intersect_rect({50, 60, 200, 200}).rects, (std::vector<Rect>{{50, 60, 100, 100}}));
    // Right edges are exclusive: a rectangle starting at x 100 shares no pixel with one ending
    // there.
    EXPECT_TRUE(one.intersect_rect({100, 0, 200, 10}).rects.empty());
    EXPECT_TRUE(Region{}.intersect_rect({0, 0, 5, 5}).rects.empty());
}

TEST(CodecRegion, simplify_merges_only_identical_touching_spans) {
    // Bands y 0-2 and 2-4 hold the same two spans and merge. Band 4-6 lacks the span 8-9, so it
    // stays apart, and the last band starts at 7, leaving a gap after 6.
    std::vector<Rect> rs{{0, 0, 5, 2}, {8, 0, 9, 2}, {0, 2, 5, 4}, {8, 2, 9, 4}, {0, 4, 5, 6}, {0, 7, 5, 8}};
    simplify_bands(rs);
    EXPECT_EQ(rs, (std::vector<Rect>{{0, 0, 5, 4}, {8, 0, 9, 4}, {0, 4, 5, 6}, {0, 7, 5, 8}}));
}

}  // namespace
}  // namespace velmora::rdp
