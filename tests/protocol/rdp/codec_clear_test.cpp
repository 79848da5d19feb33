// ClearCodec streams built by hand from the published layout: sequence
// numbers, glyphs, residual runs, bands of V-bars and the subcodecs.
#include <gtest/gtest.h>

#include <cstring>

#include "protocol/rdp/codec/clear.hpp"
#include "rdp_test_util.hpp"

namespace velmora::rdp {
namespace codec_clear_test {

using test::bytes;
using test::concat;
using test::u32le;

Bytes u16le(std::uint16_t v) { return bytes({v & 0xFF, v >> 8}); }

// glyph flags, sequence, optional glyph index, then the three layers.
Bytes stream(std::uint8_t flags, std::uint8_t seq, std::optional<std::uint16_t> glyph, const Bytes& residual,
             const Bytes& bands = {}, const Bytes& subcodecs = {}) {
    Bytes s = bytes({flags, seq});
    if (glyph) s = concat(s, u16le(*glyph));
    s = concat(s, u32le(std::uint32_t(residual.size())));
    s = concat(s, u32le(std::uint32_t(bands.size())));
    s = concat(s, u32le(std::uint32_t(subcodecs.size())));
    return concat(concat(concat(s, residual), bands), subcodecs);
}

struct Surface16 {
    Bytes pixels = Bytes(16 * 16 * 4, 0xFF);
    ClearContext ctx;
    void decode(const Bytes& data, Rect rect) {
        clear::decode(ctx, data, pixels.data(), pixels.size(), 64, rect, 16, 16);
    }
    std::uint32_t at(int x, int y) const {
        std::uint32_t p;
        std::memcpy(&p, pixels.data() + y * 64 + x * 4, 4);
        return p;
    }
};

constexpr std::uint32_t rgba(int r, int g, int b, int a = 255) {
    return std::uint32_t(r) | std::uint32_t(g) << 8 | std::uint32_t(b) << 16 | std::uint32_t(a) << 24;
}

TEST(ClearCodec, sequence_numbers_follow_the_stream) {
    Surface16 s;
    const Bytes one_pixel = bytes({3, 2, 1, 1});  // B G R, run 1
    s.decode(stream(0, 7, {}, one_pixel), Rect{0, 0, 1, 1});
    EXPECT_EQ(s.ctx.expected_sequence, 8);
    EXPECT_EQ(s.at(0, 0), rgba(1, 2, 3));
    EXPECT_RDP_ERROR(s.decode(stream(0, 9, {}, one_pixel), Rect{0, 0, 1, 1}), RdpError::Protocol,
                     "ClearCodec sequence mismatch: 9 expected 8");
    EXPECT_EQ(s.ctx.expected_sequence, 8);
    s.ctx.expected_sequence = 255;
    s.decode(stream(0, 255, {}, one_pixel), Rect{0, 0, 1, 1});
    EXPECT_EQ(s.ctx.expected_sequence, 0);
    s.decode(stream(0, 42, {}, one_pixel), Rect{0, 0, 1, 1});
    EXPECT_EQ(s.ctx.expected_sequence, 43);
}

TEST(ClearCodec, residual_runs_cover_the_rectangle_exactly) {
    Surface16 s;
    s.decode(stream(0, 0, {}, bytes({3, 2, 1, 3, 6, 5, 4, 1})), Rect{2, 2, 4, 4});
    EXPECT_EQ(s.at(2, 2), rgba(1, 2, 3));
    EXPECT_EQ(s.at(2, 3), rgba(1, 2, 3));
    EXPECT_EQ(s.at(3, 3), rgba(4, 5, 6));
    EXPECT_EQ(s.at(4, 4), 0xFFFFFFFFu);
    // A run with the two-byte factor.
    s.decode(stream(0, 1, {}, bytes({9, 9, 9, 0xFF, 4, 0})), Rect{0, 0, 2, 2});
    EXPECT_EQ(s.at(1, 1), rgba(9, 9, 9));
    EXPECT_RDP_ERROR(s.decode(stream(0, 2, {}, bytes({3, 2, 1, 3})), Rect{0, 0, 2, 2}), RdpError::Protocol,
                     "ClearCodec residual coverage incomplete: 3 expected 4");
    EXPECT_RDP_ERROR(s.decode(stream(0, 3, {}, bytes({3, 2, 1, 5})), Rect{0, 0, 2, 2}), RdpError::Protocol,
                     "ClearCodec residual run out of bounds: 0+5 exceeds 4");
}

TEST(ClearCodec, glyphs_are_stored_and_drawn_again) {
    Surface16 s;
    s.decode(stream(0x01, 0, 5, bytes({0, 0, 200, 2, 0, 200, 0, 2})), Rect{0, 0, 2, 2});
    // A pure hit: flags and index only, drawn at the new place.
    s.decode(bytes({0x03, 1, 5, 0}), Rect{10, 10, 12, 12});
    EXPECT_EQ(s.at(10, 10), rgba(200, 0, 0));
    EXPECT_EQ(s.at(11, 11), rgba(0, 200, 0));
    struct Case {
        Bytes data;
        Rect rect;
        std::string text;
    };
    const std::vector<Case> cases{
        {bytes({0x01, 2, 5, 0}), Rect{0, 0, 2, 2}, "ClearCodec composite payload missing but glyph flags are 0x01"},
        {bytes({0x02, 3}), Rect{0, 0, 2, 2}, "ClearCodec invalid glyph flags: 0x02"},
        {bytes({0x03, 4, 0xA0, 0x0F}), Rect{0, 0, 2, 2}, "ClearCodec glyph index out of range: 4000"},
        {bytes({0x03, 5, 6, 0}), Rect{0, 0, 2, 2}, "ClearCodec glyph cache entry is empty: 6"},
        {bytes({0x03, 6, 5, 0}), Rect{0, 0, 3, 2}, "ClearCodec glyph cache entry too small: need 24 have 16"},
        {stream(0x01, 7, 1, {}), Rect{0, 0, 0, 2}, "ClearCodec glyph size is zero: 0x2"},
    };
    for (const auto& c : cases) {
        s.ctx.expected_sequence = 0;
        EXPECT_RDP_ERROR(s.decode(c.data, c.rect), RdpError::Protocol, c.text);
    }
}

// One band header: xStart, xEnd, yStart, yEnd, background B G R.
Bytes band(std::uint16_t x0, std::uint16_t x1, std::uint16_t y0, std::uint16_t y1) {
    return concat(concat(concat(u16le(x0), u16le(x1)), concat(u16le(y0), u16le(y1))), bytes({50, 50, 50}));
}

TEST(ClearCodec, bands_of_vbars_and_their_caches) {
    Surface16 s;
    // A short V-bar miss: yOn 1, yOff 2: background, one pixel, background.
    Bytes miss = concat(band(0, 1, 0, 2), concat(bytes({0x01, 0x02, 3, 2, 1}), bytes({0x01, 0x02, 6, 5, 4})));
    s.decode(stream(0, 0, {}, {}, miss), Rect{4, 4, 5, 8});
    EXPECT_EQ(s.at(4, 4), rgba(50, 50, 50));
    EXPECT_EQ(s.at(4, 5), rgba(1, 2, 3));
    EXPECT_EQ(s.at(4, 6), rgba(50, 50, 50));
    // The second column is beyond the 1-pixel-wide rectangle: cached, not drawn.
    EXPECT_EQ(s.at(5, 5), 0xFFFFFFFFu);
    EXPECT_EQ(s.ctx.vbar_cursor, 2u);
    EXPECT_EQ(s.ctx.vbars[1][1], rgba(4, 5, 6));

    // A hit on an empty V-bar slot draws opaque black and fills the slot.
    s.decode(stream(0, 1, {}, {}, concat(band(0, 0, 0, 1), bytes({0x09, 0x80}))), Rect{0, 0, 1, 2});
    EXPECT_EQ(s.at(0, 0), rgba(0, 0, 0));
    EXPECT_EQ(s.at(0, 1), rgba(0, 0, 0));
    EXPECT_EQ(s.ctx.vbars[9].size(), 2u);
    // A short V-bar hit composes a new full bar from short slot 1.
    s.decode(stream(0, 2, {}, {}, concat(band(0, 0, 0, 1), bytes({0x01, 0x40, 0}))), Rect{0, 0, 1, 2});
    EXPECT_EQ(s.at(0, 0), rgba(4, 5, 6));

    EXPECT_RDP_ERROR(s.decode(stream(0, 3, {}, {}, band(0, 0, 0, 59)), Rect{0, 0, 1, 1}), RdpError::Protocol,
                     "ClearCodec vbar height out of range: 60");
    EXPECT_RDP_ERROR(s.decode(stream(0, 4, {}, {}, band(1, 0, 0, 1)), Rect{0, 0, 1, 1}), RdpError::Protocol,
                     "ClearCodec invalid band coordinates: (1,0)-(0,1)");
    EXPECT_RDP_ERROR(s.decode(stream(0, 5, {}, {}, concat(band(0, 0, 0, 1), bytes({0x02, 0x01}))), Rect{0, 0, 1, 1}),
                     RdpError::Protocol, "ClearCodec invalid short vbar range: 1 < 2");
    EXPECT_RDP_ERROR(s.decode(stream(0, 6, {}, {}, concat(band(0, 0, 0, 1), bytes({0x00, 0x80}))), Rect{16, 0, 17, 2}),
                     RdpError::Protocol, "ClearCodec band column out of bounds: 16 exceeds 16");
}

// One subcodec block header and its data.
Bytes block(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h, std::uint8_t id, const Bytes& data) {
    return concat(concat(concat(u16le(x), u16le(y)), concat(u16le(w), u16le(h))),
                  concat(concat(u32le(std::uint32_t(data.size())), bytes({id})), data));
}

TEST(ClearCodec, raw_and_rlex_subcodecs) {
    Surface16 s;
    s.decode(stream(0, 0, {}, {}, {}, block(1, 0, 1, 1, 0, bytes({30, 20, 10}))), Rect{2, 2, 4, 4});
    EXPECT_EQ(s.at(3, 2), rgba(10, 20, 30));

    // Palette of one colour: the low bit is the stop index, depth 0.
    Bytes rlex = bytes({1, 7, 8, 9, 0x00, 3});
    s.decode(stream(0, 1, {}, {}, {}, block(0, 0, 2, 2, 2, rlex)), Rect{0, 0, 2, 2});
    EXPECT_EQ(s.at(1, 1), rgba(9, 8, 7));
    // A two-colour gradient: stop 1, depth 1, run 0: the suite writes 0 then 1.
    Bytes grad = bytes({2, 1, 1, 1, 2, 2, 2, 0x03, 0, 0x03, 0});
    s.decode(stream(0, 2, {}, {}, {}, block(0, 0, 2, 2, 2, grad)), Rect{0, 0, 2, 2});
    EXPECT_EQ(s.at(0, 0), rgba(1, 1, 1));
    EXPECT_EQ(s.at(1, 0), rgba(2, 2, 2));

    struct Case {
        Bytes sub;
        RdpError kind;
        std::string text;
    };
    const std::vector<Case> cases{
        {block(0, 0, 2, 2, 2, bytes({128})), RdpError::Protocol, "ClearCodec RLEX invalid palette count: 128"},
        {block(0, 0, 2, 2, 2, bytes({0})), RdpError::Protocol, "ClearCodec RLEX invalid palette count: 0"},
        {block(0, 0, 2, 2, 2, bytes({1, 7, 8, 9, 0x02, 0})), RdpError::Protocol,
         "ClearCodec RLEX palette index out of range: 255..0 exceeds 1"},
        {block(0, 0, 2, 2, 2, bytes({1, 7, 8, 9, 0x00, 4})), RdpError::Protocol,
         "ClearCodec RLEX gradient out of bounds: 4+1 exceeds 4"},
        {block(0, 0, 2, 2, 2, bytes({1, 7, 8, 9, 0x00, 5})), RdpError::Protocol, "ClearCodec RLEX run out of bounds: 0+5 exceeds 4"},
        {block(0, 0, 2, 2, 2, bytes({1, 7, 8, 9, 0x00, 1})), RdpError::Protocol, "ClearCodec RLEX coverage incomplete: 2 expected 4"},
        {block(0, 0, 1, 1, 0, bytes({1, 2})), RdpError::Protocol, "ClearCodec raw subcodec length mismatch: 2 expected 3"},
        {block(0, 0, 1, 1, 3, bytes({})), RdpError::Unsupported, "ClearCodec unknown subcodec: 3"},
        {block(1, 0, 2, 2, 0, Bytes(12, 0)), RdpError::Protocol, "ClearCodec subcodec block exceeds bitmap: (1,0) 2x2"},
        {block(15, 0, 2, 1, 0, Bytes(6, 0)), RdpError::Protocol, "ClearCodec subcodec block out of bounds: (15,0) 2x1"},
    };
    for (const auto& c : cases) {
        s.ctx.expected_sequence = 0;
        EXPECT_RDP_ERROR(s.decode(stream(0, 0, {}, {}, {}, c.sub), Rect{0, 0, 2, 2}), c.kind, c.text);
    }
    EXPECT_RDP_ERROR(s.decode(bytes({0, 0}), Rect{17, 0, 18, 1}), RdpError::Protocol,
                     "ClearCodec destination out of bounds: (17,0) exceeds 16x16");
}

}  // namespace
}  // namespace velmora::rdp
