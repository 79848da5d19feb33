/*
 * Checks the RemoteFX decoder from both sides: hand-built messages with known pixels or known
 * errors, and pictures encoded here and decoded again. RfxWriter appends blocks to one buffer in
 * call order, so each test picks a valid or a broken sequence of headers, frame begin, region,
 * tileset and frame end. The forward wavelet functions feed encode_component, whose quantized and
 * entropy-coded output fills the tiles. An RfxContext keeps header state between decode calls, so
 * one message may carry the headers and a later one just frames, while tests that need
 * independence make a new context.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>

#include "protocol/rdp/codec/rfx.hpp"
#include "protocol/rdp/codec/worker_pool.hpp"
#include "protocol/rdp/codec_encoders.hpp"
#include "protocol/rdp/rdp_test_util.hpp"

namespace velmora::rdp {
namespace codec_rfx_test {

using test::bytes;

// Builder of RemoteFX messages after the block layouts of the RemoteFX documents.
struct RfxWriter {
    // Blocks pile up here until a test calls take() for the finished message.
    WriteCursor w;

    // The 16-bit type and 32-bit length come first; channel blocks add two id bytes before the
    // payload.
    void block(std::uint16_t type, const Bytes& payload, bool channel = false, std::uint8_t channel_id = 0) {
        w.write_u16_le(type);
        // The length covers the block's own header as well as the payload. A frame begin has 6
        // payload bytes and the 8-byte channel header, so it records 14; a frame end with no
        // payload records 8.
        w.write_u32_le(std::uint32_t(payload.size() + (channel ? 8 : 6)));
        if (channel) {
            w.write_u8(1);
            w.write_u8(channel_id);
        }
        w.write_slice(payload);
    }
    // Writes the four blocks a context needs before its first frame. Width and height bound the
    // channel, which is also the drawing area when a region lists no rectangles.
    void headers(std::uint16_t width = 256, std::uint16_t height = 256, bool rlgr3 = false) {
        WriteCursor s;
        s.write_u32_le(0xCACCACCA);
        s.write_u16_le(0x0100);
        block(0xCCC0, s.take());
        block(0xCCC1, bytes({1, 1, 0x00, 0x01}));
        WriteCursor ch;
        ch.write_u8(1);
        ch.write_u8(0);
        ch.write_u16_le(width);
        ch.write_u16_le(height);
        block(0xCCC2, ch.take());
        WriteCursor cx;
        cx.write_u8(0);
        cx.write_u16_le(64);
        // The entropy coder choice sits from bit 9 upwards: 4 << 9 gives 0x0800 for RLGR3 and 1 <<
        // 9 gives 0x0200 for RLGR1. The tile data must be encoded with the same choice, as the
        // stream itself does not tell them apart.
        cx.write_u16_le(std::uint16_t((rlgr3 ? 4 : 1) << 9));
        // This block goes out with channel id 0xFF, unlike the frame blocks, which use the default
        // 0.
        block(0xCCC3, cx.take(), true, 0xFF);
    }
    void frame_begin() { block(0xCCC4, bytes({0, 0, 0, 0, 1, 0}), true); }
    void frame_end() { block(0xCCC5, {}, true); }
    // Rect has exclusive right and bottom edges, but the message stores width and height, so {3,
    // 250, 17, 256} is written as 3, 250, 14, 6.
    void region(const std::vector<Rect>& rects) {
        WriteCursor r;
        r.write_u8(1);
        r.write_u16_le(std::uint16_t(rects.size()));
        for (const Rect& x : rects)
            for (std::uint16_t v : {x.left, x.top, x.width(), x.height()}) r.write_u16_le(v);
        r.write_u16_le(0xCAC1);
        r.write_u16_le(1);
        block(0xCCC6, r.take(), true);
    }
    // One tile's input for tileset(): its grid position, three already encoded components and the
    // quantization table chosen for each.
    struct T {
        // Grid indices in steps of 64 pixels, so (1, 1) puts the tile's top left corner at (64,
        // 64).
        std::uint16_t xi, yi;
        Bytes y, cb, cr;
        // Indices into the tables passed to tileset(). They are written unchecked, which lets a
        // test send one that is out of range.
        std::uint8_t qy = 0, qcb = 0, qcr = 0;
    };
    // Writes the table list before the tiles that refer to it. Nothing here checks counts or
    // contents, so an empty table list or an empty component reaches the decoder as given.
    void tileset(const std::vector<T>& tiles, const std::vector<Bytes>& quants) {
        WriteCursor t;
        t.write_u16_le(0xCAC2);
        t.write_u32_le(0);
        t.write_u8(std::uint8_t(quants.size()));
        t.write_u8(0x40);
        t.write_u16_le(std::uint16_t(tiles.size()));
        t.write_u32_le(0);
        for (const Bytes& q : quants) t.write_slice(q);
        for (const T& x : tiles) {
            t.write_u16_le(0xCAC3);
            // The 19 header bytes are type 2, length 4, three table indices, and five 16-bit
            // values for position and component lengths (2 + 4 + 3 + 10).
            t.write_u32_le(std::uint32_t(19 + x.y.size() + x.cb.size() + x.cr.size()));
            t.write_u8(x.qy);
            t.write_u8(x.qcb);
            t.write_u8(x.qcr);
            for (std::uint16_t v : {x.xi, x.yi, std::uint16_t(x.y.size()), std::uint16_t(x.cb.size()),
                                    std::uint16_t(x.cr.size())})
                t.write_u16_le(v);
            t.write_slice(x.y);
            t.write_slice(x.cb);
            t.write_slice(x.cr);
        }
        block(0xCCC7, t.take(), true);
    }
};

// Ten factors packed two to a byte, low half first.
const Bytes kQuant = bytes({0x11, 0x11, 0x11, 0x11, 0x11});  // every factor 1

// A flat component: only the first LL3 value set (the rest are deltas of 0).
Bytes flat(std::int16_t dc) {
    std::vector<std::int16_t> c(4096, 0);
    // LL3 occupies 4032 to 4095 and is sent as differences, so one value followed by zeros makes
    // all 64 entries equal to dc.
    c[4032] = dc;
    return test::rlgr_encode(false, c);
}

// Fills roughly a third of the coefficients with values from -20 to 20. The fixed seed makes the
// same component on each run.
Bytes random_component(unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::int16_t> c(4096, 0);
    for (std::size_t i = 0; i < 4096; ++i)
        if (rng() % 3 == 0) c[i] = std::int16_t(int(rng() % 41) - 20);
    return test::rlgr_encode(false, c);
}

TEST(CodecRfx, tiles_cut_by_region_and_clip) {
    RfxContext ctx;
    RfxWriter m;
    m.headers();
    m.frame_begin();
    m.region({{0, 0, 100, 100}});
    // Tile (1, 1) covers 64 to 127 in both directions, and the region ends at 100, so 36 columns
    // and rows of it remain.
    m.tileset({{0, 0, flat(0), flat(0), flat(0)}, {1, 1, flat(32 * 10), flat(0), flat(0)}}, {kQuant});
    m.frame_end();
    Bytes msg = m.w.take();
    auto rects = rfx::decode(ctx, msg, 0, 0, Rect{0, 0, 1920, 1080});
    ASSERT_EQ(rects.size(), 2u);
    EXPECT_EQ(rects[0].width, 64);
    EXPECT_EQ(rects[0].height, 64);
    // Result edges are inclusive, unlike those of the Rect passed in: 64 columns from 0 end at 63.
    EXPECT_EQ(rects[0].right, 63);
    EXPECT_EQ(rects[1].left, 64);
    EXPECT_EQ(rects[1].top, 64);
    EXPECT_EQ(rects[1].width, 36);
    EXPECT_EQ(rects[1].height, 36);
    EXPECT_EQ(rects[1].bottom, 99);
    // Zero coefficients are mid grey; a DC of 320 lifts it by 10.
    EXPECT_EQ(Bytes(rects[0].rgba.begin(), rects[0].rgba.begin() + 4), bytes({128, 128, 128, 255}));
    EXPECT_EQ(Bytes(rects[1].rgba.begin(), rects[1].rgba.begin() + 4), bytes({138, 138, 138, 255}));
    // After a complete frame the context waits for the next frame begin, which is what allows the
    // header-less message below.
    EXPECT_EQ(ctx.expected_block, 0xCCC4);

    // A later message of frame blocks alone, with a clip of width 50 and an origin.
    RfxWriter f;
    // No headers() call: channel size and entropy coder come from the context filled by the first
    // message.
    f.frame_begin();
    f.region({});  // no rectangles: the channel from the origin
    f.tileset({{0, 0, flat(0), flat(0), flat(0)}}, {kQuant});
    f.frame_end();
    Bytes frames = f.w.take();
    // The clip is in destination coordinates. With the origin at x = 10 the tile spans 10 to 73,
    // and the clip edge at 50 leaves 40 columns.
    rects = rfx::decode(ctx, frames, 10, 5, Rect{0, 0, 50, 1080});
    ASSERT_EQ(rects.size(), 1u);
    EXPECT_EQ(rects[0].left, 10);
    EXPECT_EQ(rects[0].top, 5);
    EXPECT_EQ(rects[0].width, 40);
    EXPECT_EQ(rects[0].height, 64);
}

TEST(CodecRfx, bottom_up_rows_and_colour) {
    RfxContext ctx;
    RfxWriter m;
    m.headers(64, 64, true);
    m.frame_begin();
    m.region({{0, 0, 64, 64}});
    // RLGR3 stream; Cr of 64 (coefficient) pushes red up and green down.
    std::vector<std::int16_t> cr(4096, 0);
    // As in flat(), the zero differences after it spread this value over the whole tile.
    cr[4032] = 64;
    const Bytes zero3 = test::rlgr_encode(true, std::vector<std::int16_t>(4096, 0));
    m.tileset({{0, 0, zero3, zero3, test::rlgr_encode(true, cr)}},
              {kQuant});
    m.frame_end();
    Bytes msg = m.w.take();
    auto rects = rfx::decode(ctx, msg, 0, 0, Rect{0, 0, 64, 64});
    ASSERT_EQ(rects.size(), 1u);
    // Mid grey in the decoder's fixed-point scale: 0x10000000 >> 21 is 128.
    const std::int64_t Y = 0x10000000;
    // 64 * 91916 is about 2.8 units of 1 << 21, so red becomes 130; the green line below subtracts
    // about 1.4 and truncates to 126. Blue has no Cr term and stays 128.
    const auto r = std::uint8_t(std::clamp<std::int64_t>((Y + 64 * 91916) >> 21, 0, 255));
    const auto g = std::uint8_t(std::clamp<std::int64_t>((Y - 64 * 46819) >> 21, 0, 255));
    EXPECT_EQ(Bytes(rects[0].rgba.begin(), rects[0].rgba.begin() + 4), bytes({r, g, 128, 255}));
}

TEST(CodecRfx, parallel_and_sequential_tilesets_agree) {
    RfxWriter m;
    m.headers(640, 256);
    m.frame_begin();
    // The second rectangle lies wholly inside the first, so it must not add or duplicate results;
    // the count of 40 below depends on that.
    m.region({{0, 0, 640, 256}, {3, 250, 17, 256}});
    std::vector<RfxWriter::T> tiles;
    // 640x256 holds 10 by 4 tiles, numbered row by row. Luma uses table 0 and both chroma
    // components table 1, so a mix-up of tables between tiles would show.
    for (std::uint16_t i = 0; i < 40; ++i)
        tiles.push_back({std::uint16_t(i % 10), std::uint16_t(i / 10), random_component(i), random_component(i + 100),
                         random_component(i + 200), 0, 1, 1});
    m.tileset(tiles, {kQuant, bytes({0x66, 0x66, 0x77, 0x77, 0x88})});
    m.frame_end();
    Bytes msg = m.w.take();
    // Separate contexts keep the first decode from leaving state that the second could use.
    RfxContext a, b;
    const std::size_t saved = rfx::parallel_threshold;
    // A limit far above 40 tiles forces the sequential path. The variable is shared by the whole
    // process, so it is put back before the second decode and before other tests run.
    rfx::parallel_threshold = 1u << 30;
    auto seq = rfx::decode(a, msg, 0, 0, Rect{0, 0, 1920, 1080});
    rfx::parallel_threshold = saved;
    auto par = rfx::decode(b, msg, 0, 0, Rect{0, 0, 1920, 1080});
    // Without workers the two runs would take the same path and the comparison would prove
    // nothing.
    EXPECT_GT(codec_pool::size(), 0u);
    ASSERT_EQ(seq.size(), par.size());
    ASSERT_EQ(seq.size(), 40u);
    for (std::size_t i = 0; i < seq.size(); ++i) {
        EXPECT_EQ(seq[i].left, par[i].left);
        EXPECT_EQ(seq[i].top, par[i].top);
        // Results are compared by position, so tiles must come back in the same order whichever
        // path decoded them.
        EXPECT_EQ(seq[i].rgba, par[i].rgba) << i;
    }
}

TEST(CodecRfx, bad_messages) {
    RfxContext fresh;
    // These six bytes announce a length of 0xFFFFFFFF that the input cannot hold. The result is an
    // empty list, not an error.
    EXPECT_TRUE(rfx::decode(fresh, Bytes(6, 0xFF), 0, 0, Rect{0, 0, 64, 64}).empty());

    // Builds one message, with or without the headers, and decodes it in a new context, so no case
    // sees the state another left behind.
    auto run = [](const std::function<void(RfxWriter&)>& build, bool headers = true) {
        RfxWriter m;
        if (headers) m.headers();
        build(m);
        Bytes msg = m.w.take();
        RfxContext ctx;
        return test::catch_rdp([&] { rfx::decode(ctx, msg, 0, 0, Rect{0, 0, 1920, 1080}); });
    };
    auto ok_tile = [] { return RfxWriter::T{0, 0, flat(0), flat(0), flat(0)}; };
    struct Case { const char* name; std::function<void(RfxWriter&)> build; bool headers; RdpError kind; std::string msg; };
    // In the three block order cases the message names the block that arrived, not the one the
    // decoder was waiting for.
    std::vector<Case> cases = {
        {"frame before headers", [](RfxWriter& m) { m.frame_begin(); }, false, RdpError::Protocol,
         "RemoteFX header blocks not yet complete"},
        {"region out of order", [](RfxWriter& m) { m.region({}); }, true, RdpError::Protocol,
         "RemoteFX expected region block"},
        {"region when tileset expected",
         [](RfxWriter& m) { m.frame_begin(); m.region({}); m.region({}); }, true, RdpError::Protocol,
         "RemoteFX expected region block"},
        {"tileset before region",
         [&](RfxWriter& m) { m.frame_begin(); m.tileset({ok_tile()}, {kQuant}); }, true, RdpError::Protocol,
         "RemoteFX expected tileset block"},
        {"quant index equal to numQuant",
         [&](RfxWriter& m) {
             m.frame_begin(); m.region({});
             // Two tables are sent, so 1 is the last valid index and 2 is the first bad one.
             auto t = ok_tile(); t.qcb = 2;
             m.tileset({t}, {kQuant, kQuant});
         }, true, RdpError::Protocol, "RemoteFX quantization index out of range: 2 >= 2"},
        {"tile x index 1024",
         [&](RfxWriter& m) {
             m.frame_begin(); m.region({});
             // 1024 * 64 is 65536, one more than 16 bits hold. The expected text shows the
             // position held at 65535 before the tile width is added.
             auto t = ok_tile(); t.xi = 1024;
             m.tileset({t}, {kQuant});
         }, true, RdpError::Protocol, "rectangle width overflow: 65535+64"},
        {"no quant tables", [&](RfxWriter& m) { m.frame_begin(); m.region({}); m.tileset({ok_tile()}, {}); }, true,
         RdpError::Protocol, "RemoteFX provided no quantization tables"},
        {"factor 0", [&](RfxWriter& m) { m.frame_begin(); m.region({}); m.tileset({ok_tile()}, {bytes({0x10, 0x11, 0x11, 0x11, 0x11})}); },
         true, RdpError::Protocol, "RemoteFX quantization factor is zero: index=0"},
        {"empty RLGR data", [&](RfxWriter& m) {
             m.frame_begin(); m.region({});
             // The bad tile is the first of five; the four good ones after it must not hide its
             // error.
             auto t = ok_tile(); t.cr.clear();
             m.tileset({t, ok_tile(), ok_tile(), ok_tile(), ok_tile()}, {kQuant});
         }, true, RdpError::Underrun, "RLGR input or output is empty"},
        {"unknown block", [](RfxWriter& m) { m.block(0xCCC9, bytes({0})); }, true, RdpError::Protocol,
         "unknown RemoteFX block type: 0xccc9"},
        {"bad magic", [](RfxWriter& m) { m.block(0xCCC0, bytes({1, 2, 3, 4, 0, 1})); }, false, RdpError::Protocol,
         "RemoteFX invalid magic: 0x04030201"},
        {"huge channel", [](RfxWriter& m) { m.block(0xCCC2, bytes({1, 0, 0xFF, 0xFF, 0xFF, 0xFF})); }, false,
         RdpError::Protocol, "RemoteFX bitmap too large: 65535x65535"},
    };
    for (const auto& c : cases) {
        auto caught = run(c.build, c.headers);
        EXPECT_TRUE(caught.thrown) << c.name;
        // Kind and text are both compared, so rewording a decoder message means changing the table
        // above.
        EXPECT_EQ(caught.kind, c.kind) << c.name;
        EXPECT_EQ(caught.message, c.msg) << c.name;
    }
    // YLen running past its tile: the tile's own length bounds the data.
    RfxWriter m;
    m.headers();
    m.frame_begin();
    m.region({});
    m.tileset({ok_tile()}, {kQuant});
    Bytes msg = m.w.take();
    // Patch YLen (after the tile's 2+4+3+2+2 bytes) to 0xFFFF.
    for (std::size_t i = 0; i + 1 < msg.size(); ++i)
        if (msg[i] == 0xC3 && msg[i + 1] == 0xCA) {
            // Offsets 13 and 14 from the tile's type are the two bytes of YLen. The scan stops at
            // the first 0xCAC3, stored low byte first as C3 CA, which here is the start of the
            // sole tile.
            msg[i + 13] = 0xFF;
            msg[i + 14] = 0xFF;
            break;
        }
    RfxContext ctx;
    auto caught = test::catch_rdp([&] { rfx::decode(ctx, msg, 0, 0, Rect{0, 0, 64, 64}); });
    EXPECT_TRUE(caught.thrown);
    EXPECT_EQ(caught.kind, RdpError::Underrun);
    // rfind with position 0 matches just at the start, so this tests the prefix and leaves the
    // rest of the message free.
    EXPECT_EQ(caught.message.rfind("need 65535 bytes", 0), 0u) << caught.message;
}

// Forward lifting of one line of 2w values (the reverse of the decoder's steps).
void forward_line(const int* x, int* L, int* H, std::size_t w) {
    // High values come first because each low value needs those on both sides of it. For x = 10,
    // 20, 14, 14 this gives H = 4, 0, and the loop below gives L = 14, 16.
    for (std::size_t n = 0; n < w; ++n) {
        // The last pair has no even sample to its right, so its own even sample stands in for it.
        const int next = n + 1 < w ? x[2 * n + 2] : x[2 * n];
        H[n] = n + 1 < w ? (x[2 * n + 1] - ((x[2 * n] + next) >> 1)) >> 1 : (x[2 * n + 1] - x[2 * n]) >> 1;
    }
    // At the left edge H[0] counts twice. The decoder must mirror the same way at both edges, or
    // border pixels would drift.
    for (std::size_t n = 0; n < w; ++n) L[n] = x[2 * n] + ((H[n == 0 ? 0 : n - 1] + H[n] + 1) >> 1);
}

// One forward level of a 2w x 2w block into HL, LH, HH, LL at `out`:
// columns first, then rows, the reverse order of the decoder.
void forward_level(std::vector<int> img, std::size_t w, std::int16_t* out) {
    // w is half the side of the block, so the first level of a 64x64 tile is called with 32.
    const std::size_t w2 = 2 * w;
    std::vector<int> v(w2 * w2);
    std::vector<int> col(w2), L(w), H(w);
    for (std::size_t c = 0; c < w2; ++c) {
        for (std::size_t r = 0; r < w2; ++r) col[r] = img[r * w2 + c];
        forward_line(col.data(), L.data(), H.data(), w);
        for (std::size_t n = 0; n < w; ++n) {
            // Low values fill the upper w rows and high values the lower w rows, which is what the
            // row pass uses to choose a band.
            v[n * w2 + c] = L[n];
            v[(w + n) * w2 + c] = H[n];
        }
    }
    // Each band holds w * w values. LL comes last so that the next level can replace just that
    // quarter: it starts at 3072, then 3840, then 4032.
    const std::size_t ww = w * w;
    for (std::size_t r = 0; r < w2; ++r) {
        forward_line(&v[r * w2], L.data(), H.data(), w);
        const bool low = r < w;
        const std::size_t rr = low ? r : r - w;
        for (std::size_t n = 0; n < w; ++n) {
            out[(low ? 3 * ww : ww) + rr * w + n] = std::int16_t(L[n]);      // LL or LH
            out[(low ? 0 : 2 * ww) + rr * w + n] = std::int16_t(H[n]);       // HL or HH
        }
    }
}

TEST(CodecRfx, inverse_dwt_undoes_the_forward_transform) {
    std::vector<int> img(4096);
    std::mt19937 rng(3);
    // A slope with a little noise and a jump of 60 after column 40, so smooth areas and a sharp
    // edge are both covered.
    for (std::size_t y = 0; y < 64; ++y)
        for (std::size_t x = 0; x < 64; ++x) img[y * 64 + x] = int(x * 3 + y * 2) - 150 + int(rng() % 9) + (x > 40 ? 60 : 0);
    std::vector<std::int16_t> buf(4096), scratch(4096);
    // One level: each dimension drops the lowest bit of its high values, and the
    // vertical step doubles what the horizontal one lost.
    forward_level(img, 32, buf.data());
    std::vector<std::int16_t> one = buf;
    // Works on a copy, as buf must keep its first-level bands for the full three-level check.
    rfx_dwt::decode_block(one.data(), scratch.data(), 32);
    int worst1 = 0;
    for (std::size_t i = 0; i < 4096; ++i) worst1 = std::max(worst1, std::abs(one[i] - img[i]));
    EXPECT_LE(worst1, 4);
    // The low band is copied out because the next level writes its four bands over the same 1024
    // places.
    std::vector<int> ll1(buf.begin() + 3072, buf.end());
    forward_level(ll1, 16, buf.data() + 3072);
    std::vector<int> ll2(buf.begin() + 3840, buf.end());
    forward_level(ll2, 8, buf.data() + 3840);
    rfx_dwt::decode_2d(buf.data(), scratch.data());
    int worst = 0;
    double total = 0;
    for (std::size_t i = 0; i < 4096; ++i) {
        worst = std::max(worst, std::abs(buf[i] - img[i]));
        total += std::abs(buf[i] - img[i]);
    }
    // The dropped bits add up over three levels but stay small.
    EXPECT_LE(worst, 12);
    EXPECT_LT(total / 4096, 3.0);
}

// The whole encoder side of the RemoteFX documents for one 64x64 component:
// three forward DWT levels, quantization by `factors` (shift of factor - 1,
// rounded), LL3 as differences, RLGR.
Bytes encode_component(const std::vector<int>& values, const std::array<int, 10>& factors, bool rlgr3) {
    std::vector<std::int16_t> c(4096);
    forward_level(values, 32, c.data());
    std::vector<int> ll1(c.begin() + 3072, c.end());
    forward_level(ll1, 16, c.data() + 3072);
    std::vector<int> ll2(c.begin() + 3840, c.end());
    forward_level(ll2, 8, c.data() + 3840);
    // Band start, length and factor index, as the decoder reads them.
    const std::size_t bands[10][3] = {{0, 1024, 8},   {1024, 1024, 7}, {2048, 1024, 9}, {3072, 256, 5},
                                      {3328, 256, 4}, {3584, 256, 6},  {3840, 64, 2},   {3904, 64, 1},
                                      {3968, 64, 3},  {4032, 64, 0}};
    // Storage order and factor order differ: at each level the band stored first uses the higher
    // factor index of the first two, for example 8 at offset 0 and 7 at offset 1024.
    for (const auto& b : bands) {
        // A factor of 1 means no shift and keeps the value; 6 divides by 32, so 100 is stored as 3
        // and stands for 96.
        const int shift = factors[b[2]] - 1;
        for (std::size_t i = b[0]; i < b[0] + b[1]; ++i) {
            const double q = std::round(double(c[i]) / double(1 << shift));
            c[i] = std::int16_t(q);
        }
    }
    // Runs from the end so that c[i - 1] is still the original: 5, 7, 6 becomes 5, 2, -1, while
    // going forwards would make the last one 4. It follows quantization, so the differences are
    // exact and rounding errors do not add up along the band.
    for (std::size_t i = 4095; i > 4032; --i) c[i] = std::int16_t(c[i] - c[i - 1]);
    return test::rlgr_encode(rlgr3, c);
}

TEST(CodecRfx, encoded_picture_round_trips_within_quantization_error) {
    // A 128x128 screen-like picture: gradients, flat panels, a sharp-edged box.
    const std::size_t W = 128, H = 128;
    std::vector<std::array<int, 3>> rgb(W * H);
    for (std::size_t y = 0; y < H; ++y)
        for (std::size_t x = 0; x < W; ++x) {
            // The later conditions win, so the dark bar is drawn over the light box and both over
            // the gradient.
            std::array<int, 3> p{int(x * 2), int(y * 2), 255 - int(x + y) / 2};
            if (y < 12) p = {32, 80, 160};
            if (x > 70 && x < 110 && y > 40 && y < 90) p = {240, 240, 240};
            if (x > 80 && x < 100 && y > 55 && y < 60) p = {10, 10, 10};
            rgb[y * W + x] = p;
        }
    // Light factors keep nearly every bit; the documents' usual table (6 to 9)
    // drops many low bits of the high bands.
    struct Table { std::array<int, 10> factors; Bytes bytes; int worst; double mean; };
    // Both forms hold the same ten factors and must change together: the encoder uses the list,
    // the message carries the bytes. In 0x32 the low half is factor 6 (2) and the high half factor
    // 7 (3).
    const Table tables[] = {
        {{1, 1, 1, 1, 2, 2, 2, 3, 3, 3}, bytes({0x11, 0x11, 0x22, 0x32, 0x33}), 2, 1.0},
        {{6, 6, 6, 6, 7, 7, 8, 8, 8, 9}, bytes({0x66, 0x66, 0x77, 0x88, 0x98}), 24, 1.5},
    };
    for (const Table& table : tables) {
        for (bool rlgr3 : {false, true}) {
            std::vector<RfxWriter::T> tiles;
            for (std::uint16_t ty = 0; ty < 2; ++ty)
                for (std::uint16_t tx = 0; tx < 2; ++tx) {
                    std::vector<int> Y(4096), Cb(4096), Cr(4096);
                    for (std::size_t y = 0; y < 64; ++y)
                        for (std::size_t x = 0; x < 64; ++x) {
                            const auto& p = rgb[(ty * 64 + y) * W + tx * 64 + x];
                            const double r = p[0], g = p[1], b = p[2];
                            // Components carry five extra fraction bits, the same scale at which a
                            // DC of 320 lifts grey by 10. Luma is centred on 0, so 0 to 255
                            // becomes -4096 to 4064.
                            Y[y * 64 + x] = int(std::lround((0.299 * r + 0.587 * g + 0.114 * b - 128) * 32));
                            Cb[y * 64 + x] = int(std::lround((-0.168935 * r - 0.331665 * g + 0.50059 * b) * 32));
                            Cr[y * 64 + x] = int(std::lround((0.499813 * r - 0.418531 * g - 0.081282 * b) * 32));
                        }
                    // Tables and coder must match what headers() and tileset() announce below.
                    tiles.push_back({tx, ty, encode_component(Y, table.factors, rlgr3),
                                     encode_component(Cb, table.factors, rlgr3), encode_component(Cr, table.factors, rlgr3)});
                }
            RfxWriter m;
            m.headers(std::uint16_t(W), std::uint16_t(H), rlgr3);
            m.frame_begin();
            m.region({{0, 0, std::uint16_t(W), std::uint16_t(H)}});
            m.tileset(tiles, {table.bytes});
            m.frame_end();
            RfxContext ctx;
            auto rects = rfx::decode(ctx, m.w.take(), 0, 0, Rect{0, 0, 1920, 1080});
            ASSERT_EQ(rects.size(), 4u);
            int worst = 0;
            double total = 0;
            for (const auto& r : rects) {
                // The pixel arithmetic below takes 64 as the row length, so a tile of another size
                // has to stop the test here.
                ASSERT_EQ(r.width, 64);
                ASSERT_EQ(r.height, 64);
                for (std::size_t row = 0; row < 64; ++row)  // bottom-up
                    for (std::size_t x = 0; x < 64; ++x) {
                        const std::uint8_t* got = r.rgba.data() + (row * 64 + x) * 4;
                        const auto& want = rgb[(r.top + 63 - row) * W + r.left + x];
                        for (int k = 0; k < 3; ++k) {
                            const int e = std::abs(int(got[k]) - want[k]);
                            worst = std::max(worst, e);
                            total += e;
                        }
                        ASSERT_EQ(got[3], 255);
                    }
            }
            // Rounding of the colour transform and the dropped low bits of the
            // quantized high bands, largest at sharp edges.
            EXPECT_LE(worst, table.worst) << "rlgr3 " << rlgr3 << " factor " << table.factors[0];
            // The mean is over three colour channels of 128 * 128 pixels, 49152 samples; alpha is
            // checked apart and left out.
            EXPECT_LT(total / (W * H * 3), table.mean) << "rlgr3 " << rlgr3 << " factor " << table.factors[0];
            // Prints the measured errors, so a change that moves them closer to the limits can be
            // seen while the test still passes.
            std::printf("RemoteFX round trip, %s, factor %d: worst %d, mean %.3f\n", rlgr3 ? "RLGR3" : "RLGR1",
                        table.factors[0], worst, total / (W * H * 3));
        }
    }
}

TEST(CodecRfx, inverse_dwt_of_constant_low_band_is_flat) {
    std::vector<std::int16_t> buf(4096, 0), scratch(4096);
    // These are plain values, not differences as in flat(): decode_2d is called directly, after
    // the point where differences are summed. With all high bands zero, each level must pass 77 on
    // unchanged, edges included.
    for (std::size_t i = 4032; i < 4096; ++i) buf[i] = 77;
    rfx_dwt::decode_2d(buf.data(), scratch.data());
    EXPECT_EQ(buf, std::vector<std::int16_t>(4096, 77));
}

}  // namespace
}  // namespace velmora::rdp
