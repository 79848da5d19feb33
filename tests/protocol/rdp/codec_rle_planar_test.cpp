#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>

#include "protocol/rdp/codec/interleaved.hpp"
#include "protocol/rdp/codec/planar.hpp"
#include "protocol/rdp/codec_encoders.hpp"
#include "protocol/rdp/rdp_test_util.hpp"

namespace velmora::rdp {
namespace codec_rle_planar_test {

using test::bytes;

// A screen-like picture: flat areas, a frame, text-like strokes and noise.
std::vector<std::uint32_t> screen_pixels(std::size_t w, std::size_t h, std::uint32_t mask, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint32_t> px(w * h);
    const std::uint32_t white = mask;
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) {
            std::uint32_t v = y < 3 ? 0 : (x / 9 + y / 7) % 3 == 0 ? 0x123456 & mask : white;
            if (y % 11 == 5 && x % 3 != 0) v = (x % 2 ? 0x00A0B0 : 0x402010) & mask;
            if (y % 17 == 9) v = rng() & mask;
            if (y % 17 == 9 && x % 13 == 6) v = 0;  // lone black pixel under noise
            if (y == 0 && x >= 8 && x < 16) v = (x == 8 || x == 10) ? white : 0;  // special 2
            if (y == 0 && x >= 16 && x < 20) v = 0x5A;                             // set-fg run
            if (y == 0 && x >= 20 && x < 28) v = x % 2 ? 0x22 : 0x11;              // dithered
            if (y == 0 && x >= 28 && x < 30) v = 0x5A;                             // special 1
            if (x == 0 || y == h - 1) v = 0;
            px[y * w + x] = v;
        }
    return px;
}

Bytes native(const std::vector<std::uint32_t>& px, int bpp) {
    const int n = bpp == 8 ? 1 : bpp == 24 ? 3 : 2;
    Bytes out;
    for (auto v : px)
        for (int b = 0; b < n; ++b) out.push_back(std::uint8_t(v >> (8 * b)));
    return out;
}

TEST(CodecRle, encoder_round_trip_every_order_kind) {
    struct Case { int bpp; std::uint32_t mask; std::size_t w, h; };
    const Case cases[] = {{8, 0xFF, 64, 64}, {15, 0x7FFF, 64, 64}, {16, 0xFFFF, 37, 29}, {24, 0xFFFFFF, 300, 40}};
    std::set<int> kinds;
    unsigned phase = 0;
    for (const auto& c : cases) {
        auto px = screen_pixels(c.w, c.h, c.mask, unsigned(c.bpp));
        test::RleEncoder enc(c.w, c.bpp, phase++);
        Bytes data = enc.encode(px);
        kinds.insert(enc.kinds_used.begin(), enc.kinds_used.end());
        EXPECT_EQ(interleaved::decompress(data, std::uint16_t(c.w), std::uint16_t(c.h), std::uint16_t(c.bpp)), native(px, c.bpp))
            << "bpp " << c.bpp;
    }
    for (int k : {0, 1, 2, 3, 4, 0xC, 0xD, 0xE, 0xF0, 0xF1, 0xF3, 0xF4, 0xF9, 0xFA, 0xFD, 0xFE})
        EXPECT_TRUE(kinds.count(k)) << "order kind " << std::hex << k << " not exercised";
}

TEST(CodecRle, background_runs_and_first_row_rules) {
    // 4x3 at 8 bpp. A colour image fills row 0; the rest is orders under test.
    const Bytes row0 = bytes({0x84, 1, 2, 3, 4});
    struct Case { const char* name; Bytes tail; Bytes rows12; };
    const Case cases[] = {
        // two bg runs on a later row: the second starts with above ^ foreground (0xFF)
        {"bg bg on later row", bytes({0x02, 0x02}), bytes({1, 2, 0xFC, 4, 0, 0, 0, 0})},
        // a bg run of 0 after a bg run still writes the inserted pixel
        {"mega bg of zero", bytes({0x01, 0xF0, 0, 0}), bytes({1, 0xFD, 0, 0, 0, 0, 0, 0})},
        // stream ends early: the rest stays 0
        {"half", bytes({0x21}), bytes({0xFE, 0, 0, 0, 0, 0, 0, 0})},
        // mega fg/bg image on a later row: set bits give above ^ foreground
        {"mega image", bytes({0xF2, 4, 0, 0x05}), bytes({0xFE, 2, 0xFC, 4, 0, 0, 0, 0})},
        // mega fg/bg image of length 0 reads no mask byte
        {"empty mega image", bytes({0xF2, 0, 0, 0xFD}), bytes({0xFF, 0, 0, 0, 0, 0, 0, 0})},
    };
    for (const auto& c : cases) {
        Bytes want = test::concat(bytes({1, 2, 3, 4}), c.rows12);
        EXPECT_EQ(interleaved::decompress(test::concat(row0, c.tail), 4, 3, 8), want) << c.name;
    }
    // A run crossing the end of the first row keeps first-row rules: the fg run writes
    // plain foreground into row 1 as well.
    EXPECT_EQ(interleaved::decompress(bytes({0x26}), 4, 2, 8), bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0}));
    // A bg run one row long then another: leaving the first row clears the insert
    // flag, so no foreground pixel appears at the start of row 1.
    EXPECT_EQ(interleaved::decompress(bytes({0x04, 0x04}), 4, 2, 8), Bytes(8, 0));
    // A first-row bg run after a bg run inserts the foreground pixel itself.
    EXPECT_EQ(interleaved::decompress(bytes({0x01, 0x01}), 4, 1, 8), bytes({0, 0xFF, 0, 0}));
    // Set-foreground image and dithered run at 16 bpp.
    EXPECT_EQ(interleaved::decompress(bytes({0xD0, 3, 0x34, 0x12, 0x05, 0xE1, 1, 0, 2, 0}), 6, 1, 16),
              bytes({0x34, 0x12, 0, 0, 0x34, 0x12, 0, 0, 1, 0, 2, 0}));
}

TEST(CodecRle, runs_crossing_rows_after_the_first) {
    // Row 0 is a colour image; what follows spans rows 1 and 2, so later pixels
    // read as "above" what the same order has just written.
    struct Case { const char* name; std::uint16_t w, h, bpp; Bytes data; Bytes want; };
    const Case cases[] = {
        // foreground run of 6: row 1 = row 0 ^ white, row 2 = row 1 ^ white
        {"fg run 8 bpp", 3, 3, 8, bytes({0x83, 1, 2, 3, 0x26}), bytes({1, 2, 3, 0xFE, 0xFD, 0xFC, 1, 2, 3})},
        {"fg run 16 bpp", 3, 3, 16, bytes({0x83, 1, 0, 2, 0, 3, 0, 0x26}),
         bytes({1, 0, 2, 0, 3, 0, 0xFE, 0xFF, 0xFD, 0xFF, 0xFC, 0xFF, 1, 0, 2, 0, 3, 0})},
        {"fg run 24 bpp", 3, 3, 24, bytes({0x83, 1, 0, 0, 2, 0, 0, 3, 0, 0, 0x26}),
         bytes({1, 0, 0, 2, 0, 0, 3, 0, 0, 0xFE, 0xFF, 0xFF, 0xFD, 0xFF, 0xFF, 0xFC, 0xFF, 0xFF, 1, 0, 0, 2, 0, 0, 3, 0, 0})},
        // mask of 6 on rows narrower than 8 pixels
        {"narrow mask", 3, 3, 8, bytes({0x83, 1, 2, 3, 0x40, 0x05, 0x2D}), bytes({1, 2, 3, 0xFE, 2, 0xFC, 1, 2, 3})},
        // a whole mask byte starting mid-row, then a bg run
        {"mask across rows", 8, 3, 8, bytes({0x88, 1, 2, 3, 4, 5, 6, 7, 8, 0x04, 0x41, 0xA5, 0x04}),
         bytes({1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 0xFA, 6, 0xF8, 8, 1, 0xFD, 3, 0xFB, 0xFA, 6, 0xF8, 8})},
    };
    for (const auto& c : cases) EXPECT_EQ(interleaved::decompress(c.data, c.w, c.h, c.bpp), c.want) << c.name;

    // 16 bpp, rows of 16 pixels: a mask of 32 pixels from the start of row 1,
    // or after a background run of 4, spans two rows and reads the pixels it
    // has just written; the data stops in row 3, whose rest is black.
    const std::uint8_t masks[4] = {0x0F, 0xF0, 0x55, 0xAA};
    for (std::size_t skip : {0, 4}) {
        Bytes data = bytes({0x90});  // colour image of 16 pixels: 1..16
        std::vector<std::uint32_t> want(64, 0);
        for (std::uint8_t x = 0; x < 16; ++x) {
            want[x] = x + 1u;
            data.insert(data.end(), {std::uint8_t(x + 1), 0});
        }
        if (skip) data.push_back(std::uint8_t(skip));
        data.push_back(0x44);
        data.insert(data.end(), masks, masks + 4);
        for (std::size_t i = 16; i < 16 + skip; ++i) want[i] = want[i - 16];
        for (std::size_t k = 0; k < 32; ++k)
            want[16 + skip + k] = want[skip + k] ^ ((masks[k / 8] >> (k % 8)) & 1 ? 0xFFFFu : 0u);
        EXPECT_EQ(interleaved::decompress(data, 16, 4, 16), native(want, 16)) << "mask after " << skip;
    }
}

TEST(CodecRle, bad_input_is_refused) {
    struct Case { Bytes data; std::uint16_t w, h, bpp; RdpError kind; const char* msg; };
    const Case cases[] = {
        {bytes({0xA0}), 4, 4, 8, RdpError::Protocol, "invalid RLE code: 0x5"},
        {bytes({0xF5}), 4, 4, 8, RdpError::Protocol, "invalid RLE code: 0xf5"},
        {bytes({0xFB}), 4, 4, 8, RdpError::Protocol, "invalid RLE code: 0xfb"},
        {bytes({0x71, 7}), 4, 4, 8, RdpError::Protocol, "RLE output out of bounds: 16 bytes"},
        {bytes({0xF3, 0xFF, 0xFF, 7}), 4, 4, 8, RdpError::Protocol, "RLE output out of bounds: 16 bytes"},
        {bytes({0x63}), 4, 4, 16, RdpError::Underrun, "RLE source data exhausted"},
        {bytes({0x81, 0x01}), 4, 4, 24, RdpError::Underrun, "RLE source data exhausted"},
        {bytes({0x00}), 4, 4, 8, RdpError::Underrun, "RLE source data exhausted"},
        {bytes({}), 4, 4, 32, RdpError::Unsupported, "unsupported RLE color depth: 32"},
        {bytes({}), 4, 4, 12, RdpError::Unsupported, "unsupported bitmap color depth: 12"},
        {bytes({}), 0, 4, 8, RdpError::Protocol, "RLE bitmap size is zero"},
        {bytes({0x61, 0x62}), 65535, 65535, 16, RdpError::Protocol, "RLE bitmap too large: 65535x65535"},
    };
    for (const auto& c : cases) {
        EXPECT_RDP_ERROR(interleaved::decompress(c.data, c.w, c.h, c.bpp), c.kind, c.msg);
    }
    EXPECT_EQ(interleaved::decompress({}, 2, 2, 24), Bytes(12, 0));
}

TEST(CodecPlanar, raw_and_rle_planes_round_trip) {
    // 71 wide: whole 32-pixel columns and a tail, with four distinct planes.
    for (const std::size_t w : {std::size_t(23), std::size_t(71)}) {
        SCOPED_TRACE(w);
        const std::size_t h = 17;
        auto px = screen_pixels(w, h, 0xFFFFFF, 3);
        Bytes a(w * h), r(w * h), g(w * h), b(w * h);
        for (std::size_t i = 0; i < w * h; ++i) {
            a[i] = std::uint8_t(i % 5 == 0 ? 0x80 : 0xFF);
            r[i] = std::uint8_t(px[i] >> 16);
            g[i] = std::uint8_t(px[i] >> 8);
            b[i] = std::uint8_t(px[i]);
        }
        Bytes want_alpha, want_opaque;
        for (std::size_t i = 0; i < w * h; ++i) {
            want_alpha.insert(want_alpha.end(), {r[i], g[i], b[i], a[i]});
            want_opaque.insert(want_opaque.end(), {r[i], g[i], b[i], 0xFF});
        }
        Bytes raw = test::concat(test::concat(test::concat(bytes({0x00}), a), test::concat(r, g)), b);
        Bytes rle = bytes({0x10});
        for (const Bytes* p : {&a, &r, &g, &b}) rle = test::concat(rle, test::planar_rle_plane(p->data(), w, h));
        EXPECT_LT(rle.size(), raw.size());
        for (const Bytes* data : {&raw, &rle}) {
            EXPECT_EQ(planar::decompress(*data, w, h, true), want_alpha);
            // Alpha present but not asked for: decoded and skipped.
            EXPECT_EQ(planar::decompress(*data, w, h, false), want_opaque);
        }
        Bytes rle_noalpha = bytes({0x30});
        for (const Bytes* p : {&r, &g, &b}) rle_noalpha = test::concat(rle_noalpha, test::planar_rle_plane(p->data(), w, h));
        EXPECT_EQ(planar::decompress(rle_noalpha, w, h, true), want_opaque);
        // No alpha plane: exactly 3 x w x h bytes; one less fails.
        Bytes noalpha = test::concat(test::concat(bytes({0x20}), r), test::concat(g, b));
        EXPECT_EQ(planar::decompress(noalpha, w, h, true), want_opaque);
        noalpha.pop_back();
        EXPECT_RDP_ERROR(planar::decompress(noalpha, w, h, true), RdpError::Underrun,
                         "planar raw plane data underrun: need " + std::to_string(3 * w * h) + " have " +
                         std::to_string(3 * w * h - 1));
    }
}

TEST(CodecPlanar, rle_planes_of_every_width_round_trip) {
    // Segments of up to 15 raw bytes and runs of up to 47 at every offset of a
    // row, rows ending mid-segment of a wide store, and the plane's last bytes.
    std::mt19937 rng(11);
    for (std::size_t w : {1, 2, 7, 15, 16, 17, 31, 47, 48, 63, 64, 65, 100}) {
        for (std::size_t h : {1, 2, 5, 33}) {
            Bytes plane(w * h);
            for (std::size_t i = 0; i < plane.size(); ++i) {
                const std::size_t x = i % w, y = i / w;
                plane[i] = std::uint8_t(rng() % 4 == 0 ? rng() : (x / 5 + y) % 3 == 0 ? 200 : 17 + y % 2);
            }
            const Bytes data = test::planar_rle_plane(plane.data(), w, h);
            Bytes out(w * h, 0xEE);
            EXPECT_EQ(planar::decompress_plane_rle(data, w, h, out.data()), data.size()) << w << "x" << h;
            EXPECT_EQ(out, plane) << w << "x" << h;
            // The same plane as the colour planes of a whole bitmap.
            Bytes rgba = planar::decompress(test::concat(bytes({0x30}), test::concat(test::concat(data, data), data)),
                                            std::uint16_t(w), std::uint16_t(h), false);
            ASSERT_EQ(rgba.size(), 4 * w * h);
            for (std::size_t i = 0; i < w * h; ++i)
                ASSERT_EQ(Bytes(rgba.begin() + 4 * i, rgba.begin() + 4 * i + 4),
                          bytes({plane[i], plane[i], plane[i], 0xFF})) << w << "x" << h << " pixel " << i;
            // And as the alpha plane too.
            rgba = planar::decompress(test::concat(bytes({0x10}), test::concat(test::concat(data, data), test::concat(data, data))),
                                      std::uint16_t(w), std::uint16_t(h), true);
            ASSERT_EQ(rgba.size(), 4 * w * h);
            for (std::size_t i = 0; i < w * h; ++i)
                ASSERT_EQ(Bytes(rgba.begin() + 4 * i, rgba.begin() + 4 * i + 4), Bytes(4, plane[i]))
                    << w << "x" << h << " alpha pixel " << i;
        }
    }
}

TEST(CodecPlanar, each_scanline_starts_from_a_zero_delta) {
    // Width 4: scanline 0 ends on raw 40; scanline 1 is a bare run (deltas 0,
    // not the 40 before it); scanline 2 is one raw delta 3 (-2) and its run.
    std::uint8_t plane[12];
    EXPECT_EQ(planar::decompress_plane_rle(bytes({0x40, 10, 20, 30, 40, 0x04, 0x13, 3}), 4, 3, plane), 8u);
    EXPECT_EQ(Bytes(plane, plane + 12), bytes({10, 20, 30, 40, 10, 20, 30, 40, 8, 18, 28, 38}));
}

TEST(CodecPlanar, ycocg_with_subsampling) {
    // 3x3, level 3, subsampled: chroma planes are 2x2 and pixel (2, 2) takes chroma (1, 1).
    Bytes y = bytes({100, 100, 100, 100, 100, 100, 100, 100, 100});
    Bytes co = bytes({0x40, 0, 0, 0x04});  // 0x40 << 2 is 0 within 8 bits; 0x04 << 2 = 16
    Bytes cg = bytes({0, 0, 0, 0xFE});     // 0xFE << 2 = 0xF8 = -8
    Bytes data = test::concat(test::concat(bytes({0x2B}), y), test::concat(co, cg));
    Bytes out = planar::decompress(data, 3, 3, false);
    ASSERT_EQ(out.size(), 36u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), bytes({100, 100, 100, 255}));
    // Y 100, Co 16, Cg -8: R = 124, G = 92, B = 92
    EXPECT_EQ(Bytes(out.begin() + 32, out.end()), bytes({124, 92, 92, 255}));
    EXPECT_EQ(Bytes(out.begin() + 16, out.begin() + 20), bytes({100, 100, 100, 255}));  // (1, 1) takes (0, 0)
    // Clamping at the ends of the range.
    Bytes sat = test::concat(test::concat(bytes({0x21}), bytes({250})), bytes({0x7F, 0x80}));
    EXPECT_EQ(planar::decompress(sat, 1, 1, false), bytes({255, 122, 251, 255}));
    // The same picture through RLE planes.
    Bytes rle = bytes({0x3B});
    rle = test::concat(rle, test::planar_rle_plane(y.data(), 3, 3));
    rle = test::concat(rle, test::planar_rle_plane(co.data(), 2, 2));
    rle = test::concat(rle, test::planar_rle_plane(cg.data(), 2, 2));
    EXPECT_EQ(planar::decompress(rle, 3, 3, false), out);
}

TEST(CodecPlanar, bad_input_is_refused) {
    EXPECT_RDP_ERROR(planar::decompress({}, 4, 4, false), RdpError::Underrun, "planar data is empty");
    EXPECT_RDP_ERROR(planar::decompress(bytes({0x20}), 0, 4, false), RdpError::Protocol, "planar bitmap size is zero");
    EXPECT_RDP_ERROR(planar::decompress(bytes({0x08}), 4, 4, false), RdpError::Protocol,
                     "planar chroma subsampling requires YCoCg");
    EXPECT_RDP_ERROR(planar::decompress(bytes({0x30, 0x4F}), 65535, 65535, false), RdpError::Protocol,
                     "planar bitmap too large: 65535x65535");
    EXPECT_RDP_ERROR(planar::decompress(bytes({0x30, 0x13}), 4, 4, false), RdpError::Underrun, "planar RLE data exhausted");
    // Width 10: 4 raw bytes and a run of 6 end the scanline exactly; a run of 7 overflows it.
    std::uint8_t plane[10];
    EXPECT_EQ(planar::decompress_plane_rle(bytes({0x46, 1, 2, 3, 4}), 10, 1, plane), 5u);
    EXPECT_EQ(Bytes(plane, plane + 10), bytes({1, 2, 3, 4, 4, 4, 4, 4, 4, 4}));
    EXPECT_RDP_ERROR(planar::decompress_plane_rle(bytes({0x47, 1, 2, 3, 4}), 10, 1, plane), RdpError::Protocol,
                     "planar RLE scanline overflow");
    EXPECT_EQ(planar::decompress_plane_rle({}, 0, 5, plane), 0u);
}

TEST(CodecRleAndPlanar, a_kept_buffer_gives_the_same_bitmap_and_is_emptied_on_failure) {
    // Into a buffer left full of other bytes (larger, then of the same size):
    // every byte is written, including the black tail of data that stops early.
    struct Case { const char* name; std::function<void(Bytes&)> into; std::function<Bytes()> fresh; };
    const auto rle = [](std::uint16_t w, std::uint16_t h, std::uint16_t bpp, Bytes data) {
        return Case{"rle", [=](Bytes& out) { interleaved::decompress_into(data, w, h, bpp, out); },
                    [=] { return interleaved::decompress(data, w, h, bpp); }};
    };
    std::vector<Case> cases;
    for (int bpp : {8, 16, 24}) {
        const std::uint32_t mask = bpp == 8 ? 0xFF : bpp == 16 ? 0xFFFF : 0xFFFFFF;
        test::RleEncoder enc(37, bpp, 1);
        cases.push_back(rle(37, 29, std::uint16_t(bpp), enc.encode(screen_pixels(37, 29, mask, unsigned(bpp)))));
    }
    cases.push_back(rle(9, 4, 24, bytes({0x21, 0x83, 1, 2, 3, 4, 5, 6, 7, 8, 9})));  // stops in row 0
    Bytes planes = bytes({0x30});
    const Bytes plane(23 * 17, 0x5A);
    for (int k = 0; k < 3; ++k) planes = test::concat(planes, test::planar_rle_plane(plane.data(), 23, 17));
    cases.push_back({"planar", [=](Bytes& out) { planar::decompress_into(planes, 23, 17, true, out); },
                     [=] { return planar::decompress(planes, 23, 17, true); }});
    for (const auto& c : cases) {
        const Bytes want = c.fresh();
        Bytes out(4 * want.size() + 100, 0xEE);
        c.into(out);
        EXPECT_EQ(out, want) << c.name;
        std::fill(out.begin(), out.end(), 0xEE);
        c.into(out);
        EXPECT_EQ(out, want) << c.name;
    }
    Bytes out(64, 0xEE);
    EXPECT_RDP_ERROR(interleaved::decompress_into(bytes({0x71, 7}), 4, 4, 8, out), RdpError::Protocol,
                     "RLE output out of bounds: 16 bytes");
    EXPECT_TRUE(out.empty());
    out.assign(64, 0xEE);
    EXPECT_RDP_ERROR(interleaved::decompress_into({}, 4, 4, 12, out), RdpError::Unsupported,
                     "unsupported bitmap color depth: 12");
    EXPECT_TRUE(out.empty());
    out.assign(64, 0xEE);
    EXPECT_RDP_ERROR(planar::decompress_into(bytes({0x30, 0x13}), 4, 4, false, out), RdpError::Underrun,
                     "planar RLE data exhausted");
    EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace velmora::rdp
