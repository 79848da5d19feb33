#include <gtest/gtest.h>

#include "protocol/rdp/codec/bitmap.hpp"
#include "protocol/rdp/rdp_test_util.hpp"

namespace velmora::rdp {
namespace codec_bitmap_test {

using test::bytes;

struct RectSpec {
    std::uint16_t w, h, bpp, flags;
    Bytes data;
    bool header = false;  // the 8-byte compressed-data header
};

Bytes update(const std::vector<RectSpec>& rects) {
    WriteCursor w;
    w.write_u16_le(std::uint16_t(rects.size()));
    std::uint16_t x = 0;
    for (const auto& r : rects) {
        for (std::uint16_t v : {x, std::uint16_t(5), std::uint16_t(x + r.w - 1), std::uint16_t(5 + r.h - 1), r.w, r.h,
                                r.bpp, r.flags})
            w.write_u16_le(v);
        // With the header, the bitmap length field is not consulted.
        w.write_u16_le(r.header ? 0xEEEE : std::uint16_t(r.data.size()));
        if (r.header) {
            for (std::uint16_t v : {std::uint16_t(0), std::uint16_t(r.data.size()), std::uint16_t(0), std::uint16_t(0)})
                w.write_u16_le(v);
        }
        w.write_slice(r.data);
        x = std::uint16_t(x + r.w);
    }
    return w.take();
}

TEST(CodecBitmap, update_decodes_each_compression) {
    Palette none;
    const Bytes raw32 = bytes({1, 2, 3, 0x77, 4, 5, 6, 0x77});
    // planar, no alpha, raw planes: R 9 8, G 7 6, B 5 4
    const Bytes planar = bytes({0x20, 9, 8, 7, 6, 5, 4});
    // RLE at 24 bpp: colour run of 2 of 0x102030
    const Bytes rle24 = bytes({0x62, 0x30, 0x20, 0x10});
    Bytes wire = update({{2, 1, 32, 0, raw32},
                         {2, 1, 32, 0x0001, planar, true},
                         {2, 1, 24, 0x0401, rle24},
                         {2, 1, 24, 0x0001, rle24, true}});
    ReadCursor c(wire);
    auto rects = bitmap::parse_bitmap_update(c, none);
    EXPECT_EQ(c.remaining(), 0u);
    ASSERT_EQ(rects.size(), 4u);
    EXPECT_EQ(rects[0].rgba, bytes({3, 2, 1, 255, 6, 5, 4, 255}));
    EXPECT_EQ(rects[1].rgba, bytes({9, 7, 5, 255, 8, 6, 4, 255}));
    EXPECT_EQ(rects[2].rgba, bytes({0x10, 0x20, 0x30, 255, 0x10, 0x20, 0x30, 255}));
    EXPECT_EQ(rects[3].rgba, rects[2].rgba);
    EXPECT_EQ(rects[1].left, 2);
    EXPECT_EQ(rects[1].right, 3);
    EXPECT_EQ(rects[1].top, 5);
    EXPECT_EQ(rects[1].bottom, 5);
    EXPECT_EQ(rects[1].width, 2);

    Bytes zero = bytes({0, 0, 0xAA});
    ReadCursor z(zero);
    EXPECT_TRUE(bitmap::parse_bitmap_update(z, none).empty());
    EXPECT_EQ(z.remaining(), 1u);
}

TEST(CodecBitmap, one_bad_rectangle_fails_the_update) {
    Palette none;
    const Bytes good = bytes({1, 2, 3});
    struct Case { std::vector<RectSpec> rects; RdpError kind; const char* msg; };
    const Case cases[] = {
        {{{1, 1, 24, 0, good}, {1, 1, 24, 0x0401, bytes({0xA0})}, {1, 1, 24, 0, good}}, RdpError::Protocol,
         "invalid RLE code: 0x5"},
        {{{0, 1, 24, 0, good}}, RdpError::Protocol, "bitmap rectangle size is zero"},
        {{{1, 1, 8, 0, bytes({0})}}, RdpError::Protocol, "received 8bpp bitmap but the server has not sent a palette yet"},
        {{{1, 1, 12, 0, good}}, RdpError::Unsupported, "unsupported bitmap color depth: 12"},
        {{{2, 1, 24, 0, good}}, RdpError::Underrun, "bitmap data underrun: need 6 have 3"},
        {{{65535, 65535, 32, 0x0401, bytes({0x20, 0})}}, RdpError::Protocol, "planar bitmap too large: 65535x65535"},
    };
    for (const auto& c : cases) {
        Bytes wire = update(c.rects);
        ReadCursor cur(wire);
        EXPECT_RDP_ERROR(bitmap::parse_bitmap_update(cur, none), c.kind, c.msg);
    }
    // Data length past the end of the update.
    Bytes wire = update({{1, 1, 24, 0, good}});
    wire.pop_back();
    ReadCursor cur(wire);
    EXPECT_RDP_ERROR(bitmap::parse_bitmap_update(cur, none), RdpError::Underrun, "need 3 bytes, have 2");
}

}  // namespace
}  // namespace velmora::rdp
