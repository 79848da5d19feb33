// Images made ready for the vision model: budgets, tiles, re-encoding and
// the inputs that pass through undecoded. Pictures are written by the test
// and the JPEGs that come out are read back with djpeg.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "ai/tools/images/image/image_prepare.hpp"
#include "picture_fixture.hpp"

namespace velmora {
namespace image_prepare_test {

using image_prepare::Band;
using image_prepare::prepare;
using image_prepare::prepare_inline;

PrepareOptions budget(std::uint32_t m, std::optional<std::uint8_t> q = std::nullopt) { return {m, q}; }

// A smooth picture whose colour says where a pixel came from: red follows x,
// green follows y, so a tile's first column and row can be told apart.
test::PngSpec gradient(std::uint32_t w, std::uint32_t h) {
    test::PngSpec s;
    s.w = w;
    s.h = h;
    s.sample = [w, h](std::uint32_t x, std::uint32_t y, int c) -> std::uint32_t {
        if (c == 0) return x * 255 / std::max<std::uint32_t>(w - 1, 1);
        if (c == 1) return y * 255 / std::max<std::uint32_t>(h - 1, 1);
        return 128;
    };
    return s;
}

test::PngSpec noise(std::uint32_t w, std::uint32_t h, int color = 2) {
    test::PngSpec s;
    s.w = w;
    s.h = h;
    s.color = color;
    auto rng = std::make_shared<std::mt19937>(7);
    s.sample = [rng](std::uint32_t, std::uint32_t, int) { return (*rng)() & 0xFF; };
    return s;
}

// The mean of channel c over a column (or row) of a decoded picture.
double mean_at(const test::Decoded& d, bool column, std::uint32_t at, int c) {
    double sum = 0;
    const std::uint32_t n = column ? d.h : d.w;
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::size_t x = column ? at : i, y = column ? i : at;
        sum += static_cast<unsigned char>(d.rgb[(y * d.w + x) * 3 + c]);
    }
    return sum / n;
}

TEST(ImagePrepare, WorkedExamplesOfTilesAndSizes) {
    struct Case {
        std::uint32_t w, h;
        std::uint64_t m;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> bands;
    };
    const std::vector<Case> cases = {
        {1000, 9000, 1000000, {{0, 1000}, {880, 2000}, {1880, 3000}, {2880, 4000}, {3880, 5000}, {4880, 6000},
                               {5880, 7000}, {6880, 8000}, {7880, 9000}}},
        {1920, 1080, 1000000, {{0, 640}, {520, 1280}, {1160, 1920}}},
        {3000, 3000, 1000000, {{0, 1500}, {1380, 3000}}},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> got;
        for (const Band& b : image_prepare::tile_bands(c.w, c.h, c.m)) got.emplace_back(b.first, b.end);
        EXPECT_EQ(got, c.bands) << c.w << "x" << c.h;
    }
    // A very long strip: 12 parts, not 100, stepping ceil(100000 / 12) rows.
    const auto strip = image_prepare::tile_bands(1000, 100000, 1000000);
    ASSERT_EQ(strip.size(), 12u);
    EXPECT_EQ(strip[0].first, 0u);
    EXPECT_EQ(strip[0].end, 8334u);
    EXPECT_EQ(strip[1].first, 8334u - 120);
    EXPECT_EQ(strip[11].first, 11u * 8334 - 120);
    EXPECT_EQ(strip[11].end, 100000u);

    using Size = std::pair<std::uint32_t, std::uint32_t>;
    EXPECT_EQ(image_prepare::shrink_size(1000, 1120, 1000000), Size(944, 1057));
    EXPECT_EQ(image_prepare::shrink_size(3000, 1500, 1000000), Size(1414, 707));
    EXPECT_EQ(image_prepare::shrink_size(3000, 1620, 1000000), Size(1359, 734));
    EXPECT_EQ(image_prepare::shrink_size(1500, 1000, 1000000), Size(1224, 816));
}

TEST(ImagePrepare, TallAndWideImagesComeOutAsOverlappingTilesInOrder) {
    // 1000 x 9000: nine row bands, the first unscaled, the others 944 x 1057.
    auto tall = prepare(test::make_png(gradient(1000, 9000)), "image/png", budget(1000000));
    EXPECT_TRUE(tall.tiled);
    EXPECT_FALSE(tall.resized);
    ASSERT_EQ(tall.parts.size(), 9u);
    for (std::size_t i = 0; i < tall.parts.size(); ++i) {
        const auto& part = tall.parts[i];
        const auto d = test::djpeg(part.bytes);
        EXPECT_EQ(part.mime, "image/jpeg");
        const std::uint32_t w = i == 0 ? 1000 : 944, h = i == 0 ? 1000 : 1057;
        EXPECT_EQ(d.w, w) << i;
        EXPECT_EQ(d.h, h) << i;
        EXPECT_EQ(part.width, w);
        EXPECT_EQ(part.height, h);
        // Each band starts 120 rows before the previous band's end.
        const double first_row = i == 0 ? 0 : 1000.0 * i - 120;
        EXPECT_NEAR(mean_at(d, false, 0, 1), first_row * 255 / 8999, 3.0) << i;
    }

    // 1920 x 1080: three column bands, each within the budget as it is.
    auto wide = prepare(test::make_png(gradient(1920, 1080)), "image/png", budget(1000000));
    ASSERT_EQ(wide.parts.size(), 3u);
    const std::uint32_t firsts[] = {0, 520, 1160}, widths[] = {640, 760, 760};
    for (int i = 0; i < 3; ++i) {
        const auto d = test::djpeg(wide.parts[i].bytes);
        EXPECT_EQ(d.w, widths[i]);
        EXPECT_EQ(d.h, 1080u);
        EXPECT_NEAR(mean_at(d, true, 0, 0), firsts[i] * 255.0 / 1919, 3.0) << i;
    }

    // A square is cut into rows: 3000 x 3000 in two bands, each scaled on its own.
    auto square = prepare(test::make_png(gradient(3000, 3000)), "image/png", budget(1000000));
    ASSERT_EQ(square.parts.size(), 2u);
    EXPECT_EQ(std::make_pair(square.parts[0].width, square.parts[0].height), std::make_pair(1414u, 707u));
    EXPECT_EQ(std::make_pair(square.parts[1].width, square.parts[1].height), std::make_pair(1359u, 734u));
    EXPECT_EQ(test::djpeg(square.parts[1].bytes).h, 734u);

    // A long strip stops at twelve parts, each after the first with its overlap.
    auto strip = prepare(test::make_png(gradient(100, 10000)), "image/png", budget(10000));
    ASSERT_EQ(strip.parts.size(), 12u);
    const auto last = test::djpeg(strip.parts.back().bytes);
    EXPECT_LE(std::uint64_t(last.w) * last.h, 10000u);
    EXPECT_NEAR(mean_at(last, false, 0, 1), (11.0 * 834 - 120) * 255 / 9999, 4.0);
}

TEST(ImagePrepare, BudgetDecidesBetweenOneScaledJpegAndTiles) {
    // 1.5 times over: one JPEG scaled by the square root of M / P.
    auto over = prepare(test::make_png(gradient(1500, 1000)), "image/png", budget(1000000));
    EXPECT_TRUE(over.resized);
    EXPECT_FALSE(over.tiled);
    ASSERT_EQ(over.parts.size(), 1u);
    const auto d = test::djpeg(over.parts[0].bytes);
    EXPECT_EQ(d.w, 1224u);
    EXPECT_EQ(d.h, 816u);
    // The triangle filter keeps the gradient where it was.
    EXPECT_NEAR(mean_at(d, true, 612, 0), 127.5, 3.0);

    // Exactly twice the budget is tiled.
    auto twice = prepare(test::make_png(gradient(2000, 1000)), "image/png", budget(1000000));
    EXPECT_TRUE(twice.tiled);
    EXPECT_EQ(twice.parts.size(), 2u);

    // No budget, or 0: never scaled, however large.
    for (auto opts : {PrepareOptions{}, budget(0)}) {
        auto big = prepare(test::make_png(gradient(3000, 3000)), "image/png", opts);
        EXPECT_FALSE(big.tiled || big.resized);
        ASSERT_EQ(big.parts.size(), 1u);
        EXPECT_EQ(big.parts[0].width, 3000u);
    }

    // prepare_inline never tiles: one image, scaled to the budget.
    auto inline_one = prepare_inline(test::make_png(gradient(1000, 9000)), "image/png", budget(1000000));
    EXPECT_EQ(inline_one.mime, "image/jpeg");
    const auto di = test::djpeg(inline_one.bytes);
    EXPECT_EQ(di.w, 333u);
    EXPECT_EQ(di.h, 2997u);
}

TEST(ImagePrepare, SmallFilesStayAndLargeOnesBecomeJpegOnlyWhenShorter) {
    // About 100 KB within budget: the same bytes, with the decoded size.
    const std::string small = test::make_png(noise(190, 170));
    ASSERT_LE(small.size(), image_prepare::kReencodeAbove);
    for (auto opts : {PrepareOptions{}, budget(1000000)}) {
        auto kept = prepare(small, "image/png", opts);
        ASSERT_EQ(kept.parts.size(), 1u);
        EXPECT_EQ(kept.parts[0].bytes, small);
        EXPECT_EQ(kept.parts[0].mime, "image/png");
        EXPECT_EQ(kept.parts[0].width, 190u);
        EXPECT_EQ(kept.parts[0].height, 170u);
        EXPECT_EQ(prepare_inline(small, "image/png", opts).bytes, small);
    }

    // A 300 KB photo-like PNG: its JPEG is shorter, so the JPEG goes.
    const std::string photo = test::make_png(noise(320, 320));
    ASSERT_GT(photo.size(), 300000u);
    auto shorter = prepare(photo, "image/png", {});
    EXPECT_EQ(shorter.parts[0].mime, "image/jpeg");
    EXPECT_LT(shorter.parts[0].bytes.size(), photo.size());
    EXPECT_EQ(test::djpeg(shorter.parts[0].bytes).w, 320u);

    // A JPEG made at quality 50 grows when made again at 100: the input stays.
    const std::string low = test::make_jpeg(800, 800, 50, true);
    ASSERT_GT(low.size(), image_prepare::kReencodeAbove);
    auto stays = prepare(low, "image/jpeg", {std::nullopt, 100});
    EXPECT_EQ(stays.parts[0].bytes, low);
    EXPECT_EQ(stays.parts[0].mime, "image/jpeg");
    EXPECT_EQ(stays.parts[0].width, 800u);
    EXPECT_EQ(prepare_inline(low, "image/jpeg", {std::nullopt, 100}).bytes, low);
}

TEST(ImagePrepare, QualityIsClampedToFiftyThroughHundred) {
    EXPECT_EQ(image_prepare::quality_of({}), 88);
    EXPECT_EQ(image_prepare::quality_of({std::nullopt, 30}), 50);
    EXPECT_EQ(image_prepare::quality_of({std::nullopt, 120}), 100);
    EXPECT_EQ(image_prepare::quality_of({std::nullopt, 77}), 77);
    // Seen in the output: 30 encodes as 50 does, 120 as 100 does, and they differ.
    const std::string png = test::make_png(gradient(800, 600));
    auto at = [&](std::uint8_t q) { return prepare(png, "image/png", budget(300000, q)).parts[0].bytes; };
    EXPECT_EQ(at(30), at(50));
    EXPECT_EQ(at(120), at(100));
    EXPECT_NE(at(50), at(100));
    EXPECT_EQ(at(88), prepare(png, "image/png", budget(300000)).parts[0].bytes);
}

TEST(ImagePrepare, ColourTypesBecomeRgbAndAlphaIsDroppedNotComposited) {
    // A fully transparent picture over budget shows the colour stored under the alpha.
    test::PngSpec clear;
    clear.w = 300;
    clear.h = 300;
    clear.color = 6;
    clear.sample = [](std::uint32_t, std::uint32_t, int c) -> std::uint32_t {
        const std::uint32_t v[] = {200, 40, 90, 0};
        return v[c];
    };
    auto out = prepare(test::make_png(clear), "image/png", budget(60000));
    ASSERT_TRUE(out.resized);
    auto d = test::djpeg(out.parts[0].bytes);
    EXPECT_NEAR(mean_at(d, false, d.h / 2, 0), 200, 4);
    EXPECT_NEAR(mean_at(d, false, d.h / 2, 1), 40, 4);
    EXPECT_NEAR(mean_at(d, false, d.h / 2, 2), 90, 4);

    // Grey (1, 8 and 16 bits), grey with alpha, a palette with a transparent
    // entry, 16-bit RGBA: each decodes and scales.
    struct Case {
        int color, depth;
        bool trns;
        std::uint32_t sample;  // the one value of every channel
        double expect;         // what djpeg reads in the red channel
    } cases[] = {{0, 1, false, 1, 255}, {0, 8, false, 60, 60}, {0, 16, false, 0x3C00, 60}, {4, 8, false, 60, 60},
                 {3, 8, true, 0, 0}, {3, 8, false, 70, 70}, {6, 16, false, 0xC800, 200}};
    for (const auto& c : cases) {
        test::PngSpec s;
        s.w = 300;
        s.h = 300;
        s.color = c.color;
        s.depth = c.depth;
        s.trns = c.trns;
        s.sample = [v = c.sample](std::uint32_t, std::uint32_t, int) { return v; };
        auto got = prepare(test::make_png(s), "image/png", budget(60000));
        ASSERT_TRUE(got.resized) << c.color << "/" << c.depth;
        auto dd = test::djpeg(got.parts[0].bytes);
        EXPECT_EQ(dd.w, image_prepare::shrink_size(300, 300, 60000).first);
        EXPECT_NEAR(mean_at(dd, false, 10, 0), c.expect, 3) << c.color << "/" << c.depth;
    }
}

TEST(ImagePrepare, WhatDoesNotDecodePassesThroughAsOnePart) {
    std::string good = test::make_png(gradient(64, 64));
    std::string truncated_jpeg = test::make_jpeg(200, 200, 90);
    truncated_jpeg.resize(truncated_jpeg.size() / 2);
    test::PngSpec bad_crc = gradient(64, 64);
    bad_crc.break_crc = true;
    test::PngSpec zero = gradient(4, 4);
    zero.claimed = std::make_pair(0u, 0u);
    test::PngSpec huge = gradient(4, 4);
    huge.claimed = std::make_pair(50000u, 50000u);
    std::string random(5000, '\0');
    std::mt19937 rng(3);
    for (auto& c : random) c = static_cast<char>(rng());
    struct Case {
        std::string name, bytes, mime;
    } cases[] = {
        {"gif", "GIF89a\x01\x00\x01\x00\x80\x00\x00", "image/gif"},
        {"webp", std::string("RIFF\x1a\x00\x00\x00WEBPVP8L", 16), "image/webp"},
        {"png labelled jpg", good, "image/jpg"},
        {"png labelled PNG", good, "IMAGE/PNG"},
        {"bad crc", test::make_png(bad_crc), "image/png"},
        {"truncated jpeg", truncated_jpeg, "image/jpeg"},
        {"zero-sized header", test::make_png(zero), "image/png"},
        {"50000 x 50000 claimed", test::make_png(huge), "image/png"},
        {"one byte", "x", "image/png"},
        {"random as png", random, "image/png"},
        {"random as jpeg", random, "image/jpeg"},
    };
    for (const auto& c : cases) {
        for (auto opts : {PrepareOptions{}, budget(100)}) {
            auto out = prepare(c.bytes, c.mime, opts);
            ASSERT_EQ(out.parts.size(), 1u) << c.name;
            EXPECT_EQ(out.parts[0].bytes, c.bytes) << c.name;
            EXPECT_EQ(out.parts[0].mime, c.mime) << c.name;
            EXPECT_EQ(out.parts[0].width, 0u) << c.name;
            EXPECT_EQ(out.parts[0].height, 0u) << c.name;
            EXPECT_FALSE(out.tiled || out.resized) << c.name;
            auto one = prepare_inline(c.bytes, c.mime, opts);
            EXPECT_EQ(one.bytes, c.bytes) << c.name;
            EXPECT_EQ(one.width, 0u) << c.name;
        }
    }
}

}  // namespace
}  // namespace velmora
