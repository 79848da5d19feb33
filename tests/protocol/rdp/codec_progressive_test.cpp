/*
 * Exercises the progressive codec from the bottom up: wire records and tile grid, inverse wavelet,
 * single-tile decoding, then whole command streams written into surface pixels and an NV12
 * picture. Most tests build their input with the encoder helpers in test::prog, decode it, and
 * compare the result with a value the helpers compute separately, so encoder and decoder must
 * agree on band layout, bit positions and data order. Tile tests keep one Tile across calls
 * because an upgrade refines the coefficients, signs and bit positions left by the pass before it.
 * Surface tests keep that state in a SurfaceTable, which lives on between decode calls. Failure
 * tests check the exact message and also what state a failed call leaves behind.
 */
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>

#include "protocol/rdp/codec/progressive/dwt.hpp"
#include "protocol/rdp/codec/progressive/progressive.hpp"
#include "protocol/rdp/codec/progressive/tile.hpp"
#include "protocol/rdp/gdi/gfx_surfaces.hpp"
#include "protocol/rdp/gdi/nv12.hpp"
#include "protocol/rdp/progressive_encoder.hpp"
#include "protocol/rdp/rdp_test_util.hpp"

namespace velmora::rdp::progressive {
namespace codec_progressive_test {

using test::catch_rdp;
using test::prog::Plane;
using test::prog::uniform;

// ---------------------------------------------------------------- records

TEST(ProgressiveRecords, ReadsQuantNibblesInBandOrder) {
    // Each byte gives its low nibble first, and the wire starts with LL3 while the array starts
    // with HL1. So 0x21 yields LL3 = 1 and HL3 = 2, 0x43 yields LH3 = 3 and HH3 = 4, and the last
    // byte 0xA9 yields LH1 = 9 and HH1 = 0xA. Ten different values make any swapped pair show up.
    const Bytes wire{0x21, 0x43, 0x65, 0x87, 0xA9};
    ReadCursor c(wire);
    const Quant q = read_quant(c);
    //                                    HL1 LH1 HH1  HL2 LH2 HH2 HL3 LH3 HH3 LL3
    EXPECT_EQ(q.values, (std::array<std::uint32_t, 10>{0x8, 0x9, 0xA, 0x5, 0x6, 0x7, 0x2, 0x3, 0x4, 0x1}));
    EXPECT_EQ(c.remaining(), 0u);
    // The test encoder's writer is the exact inverse.
    EXPECT_EQ(test::prog::quant_bytes(q), wire);

    // Ten nibbles need five bytes, so four bytes are one short. The message reports both the need
    // and what was left.
    const Bytes short_wire{1, 2, 3, 4};
    ReadCursor s(short_wire);
    auto e = catch_rdp([&] { read_quant(s); });
    EXPECT_EQ(e.kind, RdpError::Underrun);
    EXPECT_EQ(e.message, "need 5 bytes, have 4");
}

TEST(ProgressiveRecords, GridHasOneMoreTileThanWholeTiles) {
    struct Case {
        std::uint16_t pixels;
        std::uint32_t tiles;
    };
    // The count is pixels / 64 + 1 in whole numbers: 63 gives 0 + 1 = 1, 64 gives 1 + 1 = 2 and
    // 1920 gives 30 + 1 = 31. An exact multiple of 64 therefore has a last column that lies wholly
    // outside the surface.
    for (Case c : {Case{1, 1}, Case{63, 1}, Case{64, 2}, Case{65, 2}, Case{127, 2}, Case{128, 3}, Case{1920, 31}})
        EXPECT_EQ(grid_size(c.pixels), c.tiles) << c.pixels;
    SurfaceTable table;
    create_surface(table, 1, 64, 64);
    EXPECT_EQ(table[1].grid_width, 2u);
    EXPECT_EQ(table[1].tile_count(), 4u);
    EXPECT_TRUE(table[1].tiles.empty());  // no tile is made before a block names it
}

TEST(ProgressiveRecords, NewTileIsWhiteWithBlankPlanes) {
    // The constructor takes the tile's pixel position, not its grid index: (128, 64) is column 2,
    // row 1. The luma and chroma planes do not describe the white pixels yet; they match the RGBA
    // only once a decode has filled both.
    Tile t(128, 64);
    for (auto b : t.rgba) ASSERT_EQ(b, 0xFF);
    for (auto b : t.luma) ASSERT_EQ(b, 0);
    for (auto b : t.chroma) ASSERT_EQ(b, 128);
    EXPECT_EQ(t.x, 128u);
    EXPECT_EQ(t.y, 64u);
    EXPECT_FALSE(t.dirty);
}

TEST(ProgressiveRecords, LsubFailsOnZero) {
    // One is taken from each of the ten bands to turn a bit position into a shift, as in 7 to 6.
    // The values are unsigned, so a zero in a single band has to throw, or it would wrap to a huge
    // shift.
    Quant q = uniform(7);
    EXPECT_EQ(q.lsub(), uniform(6));
    q[LL3] = 0;
    auto e = catch_rdp([&] { (void)q.lsub(); });
    EXPECT_EQ(e.message, "Progressive quantization too small to subtract 1: 0");
}

TEST(ProgressiveRecords, BandLayoutsMatchTheLevelShapes) {
    const auto spans = test::prog::layout();
    const auto& reduce = band_layout(true);
    // The helper computes its spans separately from the decoder's table, so each first index and
    // count is checked against a second source. The ten bands must fill the 4096 coefficients with
    // no gap at the end, which the LL3 check below confirms.
    for (std::size_t b = 0; b < 10; ++b) {
        EXPECT_EQ(reduce[b].first, spans[b].first) << b;
        EXPECT_EQ(reduce[b].count, spans[b].count) << b;
    }
    EXPECT_EQ(reduce[LL3].first + reduce[LL3].count, 4096);
    // In the plain layout the level 1 bands hold 32 x 32 = 1024 values each, which puts HH1 at 2 x
    // 1024 = 2048. LL3 is 8 x 8 = 64 values at the very end, from 4032.
    const auto& plain = band_layout(false);
    EXPECT_EQ(plain[HH1].first, 2048);
    EXPECT_EQ(plain[LL3].first, 4032);
    EXPECT_EQ(plain[LL3].count, 64);
}

// ---------------------------------------------------------------- wavelet

TEST(ProgressiveDwt, ZeroAndConstantBlocks) {
    std::array<std::int16_t, 4096> temp{};
    for (std::int16_t c : {std::int16_t(0), std::int16_t(1), std::int16_t(-7), std::int16_t(1000), std::int16_t(-4096)}) {
        // LL3 of the reduce-extrapolate layout is 9 x 9 = 81 values, and 4096 - 81 = 4015 is where
        // it starts. With all detail bands at zero, each lifting step averages equal neighbours,
        // so no rounding can disturb the constant.
        Plane plane{};
        // Only LL3 holds the value: every level's output is the value.
        for (std::size_t i = 4015; i < 4096; ++i) plane[i] = c;
        dwt::decode_plane(plane.data(), temp.data());
        for (std::size_t i = 0; i < 4096; ++i) ASSERT_EQ(plane[i], c) << "value " << c << " at " << i;
    }
}

TEST(ProgressiveDwt, LiftingEdgeRules) {
    // Saturation, not wrap-around.
    {
        // One line is rebuilt from two low values and one high value, giving 2 + 1 = 3 samples.
        // The first sample is low minus high: 32767 + 32768 = 65535, which must clamp to 32767.
        // Wrapping to 16 bits would give -1, a white spot turned dark.
        const std::int16_t L[2] = {32767, 0}, H[1] = {-32768};
        std::int16_t X[3];
        dwt::idwt_x(L, 2, H, 1, X, 2, 1, 1);
        EXPECT_EQ(X[0], 32767);
    }
    // half() truncates toward zero: X[1] = 2*0 + half(-3 + 0) = -1.
    {
        // With no detail, X[1] is the mean of its neighbours -3 and 0. An arithmetic right shift
        // would round -1.5 down to -2, so a faster half() written that way would fail here.
        const std::int16_t L[2] = {-3, 0}, H[1] = {0};
        std::int16_t X[3];
        dwt::idwt_x(L, 2, H, 1, X, 2, 1, 1);
        EXPECT_EQ(X[0], -3);
        EXPECT_EQ(X[1], -1);
        EXPECT_EQ(X[2], 0);
    }
    // Level 1 ends with the average of X[62] and the extra low value; levels
    // 2 and 3 end with X[2 nH] itself.
    {
        // Level 1 has 33 low and 31 high values for 64 samples, so two low values are left over at
        // the end. With the high values zero, X[62] is L[31] = 10 and X[63] is (10 + 21) / 2 = 15.
        std::int16_t L[33] = {}, H[31] = {}, X[64];
        L[31] = 10;
        L[32] = 21;
        dwt::idwt_x(L, 33, H, 31, X, 33, 31, 1);
        EXPECT_EQ(X[62], 10);
        EXPECT_EQ(X[63], 15);
        // 17 low and 16 high values give 33 samples and only one low value is left over. The last
        // sample is that value minus the last high one, 9 - 2 = 7, with no averaged sample after
        // it.
        std::int16_t L2[17] = {}, H2[16] = {}, X2[33];
        L2[16] = 9;
        H2[15] = 2;
        dwt::idwt_x(L2, 17, H2, 16, X2, 17, 16, 1);
        EXPECT_EQ(X2[32], 7);
    }
}

TEST(ProgressiveDwt, InverseUndoesTheEncodersForwardTransform) {
    // The fixed seed gives the same blocks in every run, so a failure can be repeated.
    std::mt19937 rng(7);
    std::array<std::int16_t, 4096> temp{};
    for (int round = 0; round < 4; ++round) {
        Plane in{};
        for (std::size_t i = 0; i < 4096; ++i) {
            // The first two rounds use a ramp from -2500 to 1280 with up to 63 of noise, much like
            // picture content. The last two use unrelated values from -4000 to 3999, which put
            // large numbers into the detail bands.
            const int smooth = int((i % 64) * 40 + (i / 64) * 20) - 2500;
            in[i] = std::int16_t(round < 2 ? smooth + int(rng() % 64) : int(rng() % 8000) - 4000);
        }
        Plane plane = test::prog::forward_dwt(in);
        dwt::decode_plane(plane.data(), temp.data());
        int worst = 0;
        for (std::size_t i = 0; i < 4096; ++i) worst = std::max(worst, std::abs(plane[i] - in[i]));
        // The lifting halves odd samples' details: a few units of rounding
        // (of 1/32 of a colour level) over the three levels.
        EXPECT_LE(worst, 8) << "round " << round;
    }
}

// ---------------------------------------------------------------- tiles

struct EncodedTile {
    // The source picture is kept beside its coefficients so that a test can compare decoded
    // coefficients exactly and decoded pixels by their distance from the original.
    std::vector<std::uint8_t> rgba;
    std::array<Plane, 3> coef;
};

// The picture goes from RGBA to three colour planes and each plane through the forward wavelet.
// Nothing is quantized here, so the same result can feed passes at several qualities. The
// component order Y, Cb, Cr is used for the indices 0 to 2 throughout.
EncodedTile encode(unsigned seed) {
    EncodedTile e;
    e.rgba = test::prog::picture(seed);
    const auto planes = test::prog::ycbcr(e.rgba);
    for (std::size_t c = 0; c < 3; ++c) e.coef[c] = test::prog::forward_dwt(planes[c]);
    return e;
}

// Quantization 6 (shift 5) with quality 0 adding 4 and quality 1 adding 2.
RegionBlock passes_region() {
    RegionBlock r;
    r.flags = RFX_DWT_REDUCE_EXTRAPOLATE;
    r.quants = {uniform(6)};
    // The outer index is the block's quality and the inner one is the component. Each entry is
    // added to the base value 6: quality 0 gives bit position 10 and quality 1 gives 8. Quality
    // 255 uses no entry and stays at 6, a shift of 5.
    r.qualities = {{uniform(4), uniform(4), uniform(4)}, {uniform(2), uniform(2), uniform(2)}};
    return r;
}

// These sums repeat the tables of passes_region: 6 + 4 = 10, 6 + 2 = 8 and 6 alone for 255. The
// encoder side uses this function and the decoder side uses the tables, so a change to one needs
// the same change to the other.
Quant bit_pos_of(std::uint8_t quality) { return uniform(quality == 0 ? 10 : quality == 1 ? 8 : 6); }

struct FirstData {
    std::array<Bytes, 3> bytes;
    TileBlock block;
};

// The block is returned without its component data. A caller must call bind before decoding,
// because a block with empty slices fails with the RLGR underrun message.
FirstData first_block(const EncodedTile& e, std::uint8_t quality, std::uint8_t flags = 0) {
    FirstData d;
    for (std::size_t c = 0; c < 3; ++c) d.bytes[c] = test::prog::first_pass(e.coef[c], bit_pos_of(quality));
    d.block.kind = TileKind::First;
    d.block.quality = quality;
    d.block.flags = flags;
    return d;
}
// Attaches the encoded bytes as a separate step, done on the caller's own FirstData once it has
// been returned.
void bind(FirstData& d) {
    for (std::size_t c = 0; c < 3; ++c) d.block.data[c] = d.bytes[c];
}

struct UpgradeBlock {
    std::array<test::prog::UpgradeData, 3> data;
    TileBlock block;
};
// The sign planes tell the encoder which coefficients have already become nonzero, and so which of
// the two upgrade streams each one uses. They must start as the values sent by the first pass, and
// the same array goes into each later call, in the order in which the tile will decode the passes.
UpgradeBlock upgrade_block(const EncodedTile& e, std::array<Plane, 3>& sign, std::uint8_t from, std::uint8_t to) {
    UpgradeBlock u;
    for (std::size_t c = 0; c < 3; ++c)
        u.data[c] = test::prog::upgrade(e.coef[c], sign[c], bit_pos_of(from), bit_pos_of(to));
    u.block.kind = TileKind::Upgrade;
    u.block.quality = to;
    return u;
}
// An upgrade carries two streams per component, SRL and raw, where a first pass carries one. Both
// have to be attached before the block is decoded.
void bind(UpgradeBlock& u) {
    for (std::size_t c = 0; c < 3; ++c) {
        u.block.srl[c] = u.data[c].srl;
        u.block.raw[c] = u.data[c].raw;
    }
}

// Sums the absolute differences over red, green and blue. Every fourth byte is alpha and is
// skipped, so the sum covers 4096 x 3 values and dividing by that count gives the mean error per
// channel.
long picture_error(const Tile& t, const std::vector<std::uint8_t>& rgba) {
    long sum = 0;
    for (std::size_t i = 0; i < rgba.size(); ++i)
        if (i % 4 != 3) sum += std::abs(int(t.rgba[i]) - int(rgba[i]));
    return sum;
}

// The tile's NV12 planes equal the conversion of its own RGBA.
void expect_nv12_of_rgba(const Tile& t, bool bt709) {
    // The picture's width selects the colour matrix, so a 1280-wide picture is made for BT.709
    // although only its first 64 columns are used. Its rows are then 1280 bytes apart while the
    // tile's are 64, which is why the planes are compared row by row. The ASSERT lines end this
    // helper only; the calling test carries on.
    Nv12Image pic(bt709 ? 1280 : 64, 64);
    pic.blit_rgba(Rect{0, 0, 64, 64}, t.rgba, 256, 0, 0);
    for (std::size_t r = 0; r < 64; ++r)
        ASSERT_EQ(std::memcmp(pic.luma.data() + r * pic.width, t.luma.data() + r * 64, 64), 0) << "luma row " << r;
    // NV12 has one chroma pair for each 2 x 2 pixels, so a 64 x 64 tile has 32 chroma rows of 32
    // pairs, again 64 bytes each.
    for (std::size_t r = 0; r < 32; ++r)
        ASSERT_EQ(std::memcmp(pic.chroma.data() + r * pic.width, t.chroma.data() + r * 64, 64), 0) << "chroma row " << r;
}

TEST(ProgressiveTile, FirstPassAndUpgradesConvergeOnTheFullQualityPicture) {
    const EncodedTile e = encode(3);
    const RegionBlock region = passes_region();
    auto scratch = Scratch::create();
    Tile tile(0, 0);

    FirstData first = first_block(e, 0);
    bind(first);
    // The last argument chooses the colour matrix of the NV12 planes: false for BT.601, true for
    // BT.709.
    decode_tile(tile, first.block, region, *scratch, false);
    for (std::size_t c = 0; c < 3; ++c) {
        // The comparison is exact because quantization is the only loss before this point. The
        // expected plane is the encoder's coefficients quantized and scaled back at the same bit
        // position.
        ASSERT_EQ(tile.coefficients[c], test::prog::reconstruct(e.coef[c], bit_pos_of(0))) << c;
        EXPECT_EQ(tile.bit_pos[c], uniform(10));
    }
    expect_nv12_of_rgba(tile, false);
    long error = picture_error(tile, e.rgba);

    // The encoder's sign planes begin as the values quantized at bit position 10, which is what
    // the tile has just decoded.
    std::array<Plane, 3> sign;
    for (std::size_t c = 0; c < 3; ++c) sign[c] = test::prog::quantize(e.coef[c], bit_pos_of(0));
    std::uint8_t from = 0;
    // The bit positions go 10, 8, 6, so each upgrade adds two bits per band. The value in from
    // must be the quality the tile now holds, as the encoder writes only the bits between the two
    // positions.
    for (std::uint8_t to : {std::uint8_t(1), std::uint8_t(255)}) {
        UpgradeBlock up = upgrade_block(e, sign, from, to);
        bind(up);
        decode_tile(tile, up.block, region, *scratch, false);
        for (std::size_t c = 0; c < 3; ++c)
            ASSERT_EQ(tile.coefficients[c], test::prog::reconstruct(e.coef[c], bit_pos_of(to))) << int(to) << " " << c;
        const long now = picture_error(tile, e.rgba);
        // The error must fall strictly at each pass. An upgrade that was accepted but had no
        // effect would leave it equal and fail.
        EXPECT_LT(now, error) << "upgrade to quality " << int(to);
        error = now;
        expect_nv12_of_rgba(tile, false);
        from = to;
    }

    // A first pass straight at full quality gives the same bytes.
    Tile direct(0, 0);
    FirstData full = first_block(e, 255);
    bind(full);
    decode_tile(direct, full.block, region, *scratch, false);
    EXPECT_EQ(direct.coefficients, tile.coefficients);
    EXPECT_EQ(direct.rgba, tile.rgba);
    EXPECT_EQ(direct.luma, tile.luma);
    EXPECT_EQ(direct.chroma, tile.chroma);
    // Within a couple of levels per channel of the source picture.
    EXPECT_LT(double(error) / (4096 * 3), 2.0);

    // The matrix choice affects the NV12 planes alone, so the RGBA must be the same for both
    // settings.
    Tile wide(0, 0);
    decode_tile(wide, full.block, region, *scratch, true);
    EXPECT_EQ(wide.rgba, direct.rgba);
    expect_nv12_of_rgba(wide, true);
}

TEST(ProgressiveTile, QualityFullWithValuesSixShiftsEveryBandByFive) {
    // A single 1 at the start of each band shows the shift each band gets, because the stored
    // coefficient is then 1 shifted left by that amount.
    Plane ones{};
    for (const auto& span : band_layout(true)) ones[span.first] = 1;
    // LL3 is sent as differences: its first value is the value itself.
    const Bytes data = test::rlgr_encode(false, ones);
    RegionBlock region = passes_region();
    // Kind and quality keep their defaults. The expected 32 is 1 shifted by 6 - 1 = 5, which needs
    // full quality; quality 0 would shift by 9 and give 512.
    TileBlock block;
    block.data = {data, data, data};
    Tile tile(0, 0);
    auto scratch = Scratch::create();
    decode_tile(tile, block, region, *scratch, false);
    for (const auto& span : band_layout(true)) EXPECT_EQ(tile.coefficients[0][span.first], 32) << span.first;
    // The rest of LL3 is the running sum of the first value.
    EXPECT_EQ(tile.coefficients[0][4095], 32);
    // The sign plane keeps the values as they came out of the RLGR decoder. In LL3 only the first
    // entry is 1 and the other 80 stay 0, so it is taken before the running sum and the shift.
    // Upgrades depend on these signs.
    EXPECT_EQ(tile.sign[0], ones);
}

TEST(ProgressiveTile, PlainLayoutWithoutTheReduceExtrapolateFlag) {
    // LL3 of the plain layout (64 values from 4032) carries a flat grey: Y
    // -28 before the shift by 5 is level 100; the detail bands are empty.
    Plane y{};
    // LL3 is sent as differences, so this one value followed by zeros sets all 64 entries to -28.
    // After the shift each is -28 x 32 = -896, and with 32 units to a colour level and the middle
    // at 128 the pixels become 128 - 28 = 100.
    y[4032] = -28;
    const Bytes y_data = test::rlgr_encode(false, y);
    const Bytes zero_data = test::rlgr_encode(false, Plane{});
    RegionBlock region = passes_region();
    // Clearing the flags selects the plain layout, where LL3 starts at 4032 instead of 4015.
    region.flags = 0;
    TileBlock block;
    block.data = {y_data, zero_data, zero_data};
    Tile tile(0, 0);
    auto scratch = Scratch::create();
    decode_tile(tile, block, region, *scratch, false);
    for (std::size_t i = 4032; i < 4096; ++i) ASSERT_EQ(tile.coefficients[0][i], -28 * 32) << i;
    for (std::size_t i = 0; i < 4096; ++i) {
        ASSERT_EQ(tile.rgba[4 * i], 100) << i;
        ASSERT_EQ(tile.rgba[4 * i + 1], 100) << i;
        ASSERT_EQ(tile.rgba[4 * i + 2], 100) << i;
        ASSERT_EQ(tile.rgba[4 * i + 3], 255) << i;
    }
    expect_nv12_of_rgba(tile, false);
    // The same data under the reduce-extrapolate layout is not flat.
    region.flags = RFX_DWT_REDUCE_EXTRAPOLATE;
    // Here LL3 spans 4015 to 4095, so the value at 4032 is its eighteenth entry. The running sum
    // leaves the first 17 entries at 0 and sets the other 64 to -28, which makes a picture with
    // two levels.
    Tile other(0, 0);
    decode_tile(other, block, region, *scratch, false);
    EXPECT_NE(other.rgba, tile.rgba);
}

TEST(ProgressiveTile, FailuresAndWhatTheyLeave) {
    const EncodedTile e = encode(5);
    FirstData first = first_block(e, 255);
    bind(first);
    auto scratch = Scratch::create();
    struct Case {
        const char* name;
        // Each case edits copies of a valid region and block, so the single change is the only
        // cause of the failure.
        std::function<void(RegionBlock&, TileBlock&)> change;
        RdpError kind;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"quant index", [](RegionBlock&, TileBlock& b) { b.quant_index[1] = 1; }, RdpError::Protocol,
         "Progressive quantization index out of range: 1"},
        {"quality index", [](RegionBlock&, TileBlock& b) { b.quality = 2; }, RdpError::Protocol,
         "Progressive progressive-quantization index out of range: 2"},
        {"shift 16",
         [](RegionBlock& r, TileBlock& b) {
             // The bit position is 10 + 7 = 17 and the shift one less, 16, which a 16-bit
             // coefficient cannot take. Quality must be 0 here, since 255 would skip the added
             // table.
             r.quants[0] = uniform(10);
             r.qualities[0] = {uniform(7), uniform(7), uniform(7)};
             b.quality = 0;
         },
         RdpError::Protocol, "Progressive shift out of range: 16"},
        {"zero bit position", [](RegionBlock& r, TileBlock&) { r.quants[0][HH2] = 0; }, RdpError::Protocol,
         "Progressive quantization too small to subtract 1: 0"},
        {"empty Cb", [](RegionBlock&, TileBlock& b) { b.data[1] = {}; }, RdpError::Underrun,
         "RLGR input or output is empty"},
    };
    for (const Case& c : cases) {
        // Region, block and tile are made anew for each case, so neither an earlier change nor a
        // half-decoded tile can affect the next one.
        RegionBlock region = passes_region();
        TileBlock block = first.block;
        c.change(region, block);
        Tile tile(0, 0);
        auto caught = catch_rdp([&] { decode_tile(tile, block, region, *scratch, false); });
        EXPECT_TRUE(caught.thrown) << c.name;
        EXPECT_EQ(caught.kind, c.kind) << c.name;
        EXPECT_EQ(caught.message, c.message) << c.name;
        // The pixels change only when all three components succeed.
        for (auto b : tile.rgba) ASSERT_EQ(b, 0xFF) << c.name;
    }

    // An empty Cb slice fails after Y was stored, with Cb's bit position set.
    RegionBlock region = passes_region();
    TileBlock block = first.block;
    block.data[1] = {};
    Tile tile(0, 0);
    EXPECT_TRUE(catch_rdp([&] { decode_tile(tile, block, region, *scratch, false); }).thrown);
    EXPECT_EQ(tile.coefficients[0], test::prog::reconstruct(e.coef[0], uniform(6)));
    EXPECT_EQ(tile.bit_pos[1], uniform(6));
    // Components are handled in the order Y, Cb, Cr and the first failure stops the tile. Cr is
    // not reached, so its bit position is still the empty one of a new tile.
    EXPECT_EQ(tile.bit_pos[2], Quant{});
    for (auto v : tile.coefficients[1]) ASSERT_EQ(v, 0);
}

TEST(ProgressiveTile, UpgradesThatChangeNothing) {
    const EncodedTile e = encode(9);
    const RegionBlock region = passes_region();
    auto scratch = Scratch::create();
    Tile tile(0, 0);
    FirstData first = first_block(e, 0);
    bind(first);
    decode_tile(tile, first.block, region, *scratch, false);
    // Copies of the state after the quality 0 pass, taken as the values each case below must
    // reproduce.
    const auto coefficients = tile.coefficients;
    const auto rgba = tile.rgba;

    struct Case {
        const char* name;
        std::uint8_t quality;  // 0: no bits to add; 1: two bits a band
        std::uint8_t flags;
    };
    // Quality 0 again means 10 - 10 = 0 bits per band. Quality 1 means 10 - 8 = 2 bits, but with
    // both streams empty the missing bits count as zeros rather than as an underrun.
    for (Case c : {Case{"all-zero bit counts", 0, 0}, Case{"empty SRL and raw data", 1, 0}}) {
        Tile t = tile;
        t.rgba.fill(0);  // the tile is transformed and converted again
        TileBlock up;
        up.kind = TileKind::Upgrade;
        up.quality = c.quality;
        decode_tile(t, up, region, *scratch, false);
        EXPECT_EQ(t.coefficients, coefficients) << c.name;
        EXPECT_EQ(t.rgba, rgba) << c.name;
        // The bit position moves even when no coefficient does. After the second case the tile
        // stands at 8, so a later upgrade has to start from there and not from 10.
        EXPECT_EQ(t.bit_pos[0], bit_pos_of(c.quality)) << c.name;
    }

    // A difference pass of all-zero data keeps the coefficients.
    Plane zeros{};
    const Bytes zero_data = test::rlgr_encode(false, zeros);
    // Quality 0 keeps the bit position at 10, and the flag makes the decoded values a change to
    // the held coefficients. Zeros therefore leave both coefficients and pixels as they were.
    TileBlock diff;
    diff.quality = 0;
    diff.flags = RFX_TILE_DIFFERENCE;
    diff.data = {zero_data, zero_data, zero_data};
    Tile t = tile;
    decode_tile(t, diff, region, *scratch, false);
    EXPECT_EQ(t.coefficients, coefficients);
    EXPECT_EQ(t.rgba, rgba);

    // A new bit position above the previous one is refused.
    TileBlock worse;
    worse.kind = TileKind::Upgrade;
    worse.quality = 0;
    RegionBlock coarser = region;
    // Raises the luma bit position for quality 0 to 6 + 5 = 11, while the tile holds 10. The
    // number of added bits would be 10 - 11, which is below zero, and an unsigned count would
    // wrap.
    coarser.qualities[0][0] = uniform(5);
    auto caught = catch_rdp([&] { decode_tile(t, worse, coarser, *scratch, false); });
    EXPECT_EQ(caught.message, "Progressive quantization difference is negative: 10 < 11");
}

TEST(ProgressiveTile, UpgradeSaturatesAtTheLimits) {
    RegionBlock region = passes_region();
    auto scratch = Scratch::create();
    Tile tile(0, 0);
    // Sets the state by hand as if earlier passes had run. From 8 down to 6 leaves two bits per
    // band, and the new shift is 5.
    for (auto& q : tile.bit_pos) q = uniform(8);  // quality 1, then up to 255: two bits a band at shift 5
    tile.coefficients[0][0] = 32767;              // HL1
    tile.sign[0][0] = 1;
    tile.coefficients[0][1] = -32768;
    // The sign gives the direction in which raw bits are added, so this coefficient moves further
    // below zero.
    tile.sign[0][1] = -1;
    // Raw bits: 11 for each of the two coefficients.
    const Bytes raw{0xF0};
    TileBlock up;
    up.kind = TileKind::Upgrade;
    up.quality = 255;
    up.raw[0] = raw;
    decode_tile(tile, up, region, *scratch, false);
    EXPECT_EQ(tile.coefficients[0][0], 32767);
    EXPECT_EQ(tile.coefficients[0][1], -32768);
}

// ---------------------------------------------------------------- surfaces and the stream

// One surface of w x h with its RGBA pixels and NV12 picture.
struct Target {
    // The tile state stays here between calls to run, so a test can send several frames and rely
    // on what earlier ones left.
    SurfaceTable table;
    std::uint16_t id = 7;
    std::uint16_t width, height;
    std::vector<std::uint8_t> pixels;
    Nv12Image picture;

    // Pixels start at 0xFF, which lets the tests recognise bytes that no decode has written.
    Target(std::uint16_t w, std::uint16_t h) : width(w), height(h), pixels(std::size_t(w) * h * 4, 0xFF), picture(w, h) {
        create_surface(table, id, w, h);
    }
    // The default frame id is 1. Tests that send more than one frame pass their own ids, because
    // the id takes part in deciding which tiles are written out.
    Region run(const Bytes& data, std::uint32_t frame = 1, std::uint16_t ox = 0, std::uint16_t oy = 0) {
        return decode(table, id, frame, data, pixels, std::size_t(width) * 4, picture, ox, oy);
    }
};

// A frame of first passes (quality 255) of every tile of a w x h area.
Bytes frame_of(std::uint16_t width, std::uint16_t height, unsigned seed) {
    test::prog::RegionPlan plan;
    // One rectangle covers the whole area, so the region does not hide any part of the tiles.
    plan.rects = {Rect{0, 0, width, height}};
    // Lists the tiles that cover some pixel, not the whole grid. For 192 x 128 that is 3 x 2 = 6
    // tiles, while the surface's grid has 4 x 3.
    for (std::uint16_t ty = 0; ty * 64 < height; ++ty)
        for (std::uint16_t tx = 0; tx * 64 < width; ++tx) {
            // The seed differs from tile to tile, so tiles swapped or written to the wrong place
            // are noticed.
            const EncodedTile e = encode(seed + ty * 31 + tx);
            std::array<Bytes, 3> data;
            for (std::size_t c = 0; c < 3; ++c) data[c] = test::prog::first_pass(e.coef[c], uniform(6));
            plan.tiles.push_back(test::prog::tile_first(tx, ty, 255, 0, data, {0, 0, 0}, true));
        }
    test::prog::Writer w;
    // This is a complete frame: sync, context, begin, region, end. Several tests below send only
    // begin and region, which the decoder accepts as well.
    w.sync();
    w.context();
    w.frame_begin();
    w.block(0xCCC4, test::prog::region_body(plan));
    w.frame_end();
    return w.take();
}

TEST(ProgressiveSurface, CreateDeleteAndLookup) {
    SurfaceTable table;
    // The message joins width and height with an x, so 0x10 reads as 0 by 10 and is not a
    // hexadecimal number.
    auto e = catch_rdp([&] { create_surface(table, 1, 0, 10); });
    EXPECT_EQ(e.message, "Progressive surface size is zero: 0x10");
    create_surface(table, 1, 64, 64);
    create_surface(table, 1, 1000, 1000);  // the first grid stays
    EXPECT_EQ(table[1].grid_width, 2u);
    EXPECT_EQ(table[1].width, 64u);
    delete_surface(table, 1);
    delete_surface(table, 9);  // unknown ids are ignored
    std::vector<std::uint8_t> px(64 * 64 * 4);
    Nv12Image pic(64, 64);
    // The data is empty, yet the call still fails: the surface is looked up before any block is
    // read.
    e = catch_rdp([&] { decode(table, 1, 1, {}, px, 256, pic, 0, 0); });
    EXPECT_EQ(e.message, "Progressive surface not created: 1");
}

TEST(ProgressiveSurface, DecodesAFrameIntoPixelsAndPicture) {
    // Below 1280 pixels the picture is BT.601, from 1280 BT.709; the tiles'
    // planes must follow.
    for (auto [w, h] : {std::pair<std::uint16_t, std::uint16_t>{192, 128}, {1280, 64}}) {
        Target t(w, h);
        const Region written = t.run(frame_of(w, h, 11));
        EXPECT_EQ(written.extents, (Rect{0, 0, w, h}));
        // Each tile's pixels are the tile decoder's output.
        for (const auto& [index, tile] : t.table[t.id].tiles) {
            // The 256-byte comparison below needs whole tile rows. Both widths are multiples of
            // 64, so a tile that begins inside the surface also ends inside it.
            if (tile->x >= w || tile->y >= h) continue;
            for (std::size_t r = 0; r < 64 && tile->y + r < h; ++r)
                ASSERT_EQ(std::memcmp(t.pixels.data() + (tile->y + r) * w * 4 + tile->x * 4, tile->rgba.data() + r * 256,
                                      256),
                          0)
                    << "tile " << index;
        }
        // The picture equals the conversion of the pixels.
        Nv12Image expect(w, h);
        // Converting the finished pixels in one go must give what the separate tiles wrote. This
        // would show a seam or a wrong matrix at tile borders.
        expect.blit_rgba(Rect{0, 0, w, h}, t.pixels, std::size_t(w) * 4, 0, 0);
        EXPECT_EQ(t.picture.luma, expect.luma) << w;
        EXPECT_EQ(t.picture.chroma, expect.chroma) << w;
    }
}

TEST(ProgressiveSurface, ParallelAndSequentialDecodingGiveTheSameBytes) {
    const Bytes data = frame_of(320, 192, 21);
    Target parallel(320, 192), sequential(320, 192);
    parallel.run(data);
    // The threshold is a global that later tests share, so it is saved here and put back after the
    // sequential run. The value 1 << 30 is far above the 5 x 3 = 15 tiles of this frame and keeps
    // the decoding on one thread.
    const std::size_t saved = parallel_threshold;
    parallel_threshold = std::size_t(1) << 30;
    sequential.run(data);
    parallel_threshold = saved;
    EXPECT_EQ(parallel.pixels, sequential.pixels);
    EXPECT_EQ(parallel.picture.luma, sequential.picture.luma);
    EXPECT_EQ(parallel.picture.chroma, sequential.picture.chroma);
}

TEST(ProgressiveSurface, GraphicsSurfacesRouteTheCodecAndDropItsStateWithTheSurface) {
    const Bytes data = frame_of(128, 64, 5);
    Target direct(128, 64);
    // A direct decode of the same bytes serves as the reference for the route through GfxSurfaces.
    direct.run(data, 0, 0, 0);

    GfxSurfaces s;
    s.create(3, 128, 64, 0x20);
    const Bytes first = data;
    s.surface_command({3, gfx::CODEC_CAPROGRESSIVE, false, Rect{0, 0, 128, 64}, first});
    const Surface& surface = s.surfaces.at(3);
    EXPECT_EQ(Bytes(surface.pixels.begin(), surface.pixels.end()), direct.pixels);
    EXPECT_EQ(surface.nv12.luma, direct.picture.luma);
    EXPECT_EQ(surface.dirty.extents, (Rect{0, 0, 128, 64}));
    ASSERT_TRUE(s.progressive.contains(3));

    // A deleted surface takes its tile state with it; a new one starts blank.
    s.remove(3);
    EXPECT_FALSE(s.progressive.contains(3));
    s.create(3, 128, 64, 0x20);
    // Three bytes hold a block's two-byte type but only one byte of its length. The error shows
    // that the new surface with the reused id does reach the codec.
    const Bytes garbage = test::bytes({0x01, 0x02, 0x03});
    EXPECT_THROW(s.surface_command({3, gfx::CODEC_CAPROGRESSIVE, false, Rect{0, 0, 128, 64}, garbage}), RdpProtocolError);
}

TEST(ProgressiveSurface, TileStateCountsInTheSurfaceMemoryBudget) {
    GfxSurfaces s;
    s.create(9, 256, 64, 0x20);
    // Surfaces and codec tiles draw on one limit, so what is free is the limit minus both
    // counters.
    auto free_bytes = [&] { return gfx::MAX_SURFACE_MEMORY - s.surface_memory - s.tile_memory; };
    // Fill the budget with real surfaces until room for 3 tiles (not 4) is left:
    // two full-size ones, one 8192 wide and one 16 wide, their heights chosen.
    const std::uint64_t keep = 3 * TILE_MEMORY + TILE_MEMORY / 2;
    // The size of a surface in bytes: four per pixel for RGBA, one for luma, and a chroma plane
    // with half the rows, rounded up. For even heights that is 5.5 bytes per pixel.
    auto cost = [](std::uint64_t w, std::uint64_t h) { return w * h * 4 + w * h + w * ((h + 1) / 2); };
    std::uint16_t id = 10;
    // Heights move in steps of 16, so a surface 8192 wide can leave up to 8192 x 16 x 5.5 =
    // 720,896 bytes unused. A surface 16 wide and 8192 high is exactly that large, and its own
    // step is 16 x 16 x 5.5 = 1408 bytes, so the last one fills the gap closely.
    for (std::uint16_t w : {8192, 8192, 8192, 16}) {
        std::uint64_t h = 8192;
        while (h > 0 && cost(w, h) > free_bytes() - keep) h -= 16;
        if (h > 0) s.create(id++, w, std::uint16_t(h), 0x20);
    }
    // Checks the setup itself: if a size or the limit changes, the test stops here and not at a
    // confusing later line.
    ASSERT_GE(free_bytes(), 3 * TILE_MEMORY);
    ASSERT_LT(free_bytes(), 4 * TILE_MEMORY);

    // Four new tiles do not fit: refused before any is made or drawn.
    const Bytes four = frame_of(256, 64, 3);
    const PictureBytes pixels_before = s.surfaces.at(9).pixels;
    EXPECT_RDP_ERROR(s.surface_command({9, gfx::CODEC_CAPROGRESSIVE, false, Rect{0, 0, 256, 64}, four}),
                     RdpError::Protocol, "rdpgfx surface memory limit exceeded");
    EXPECT_TRUE(s.progressive.at(9).tiles.empty());
    EXPECT_EQ(s.tile_memory, 0u);
    EXPECT_EQ(s.surfaces.at(9).pixels, pixels_before);

    // Two fit, and are counted; decoding them again makes nothing new.
    const Bytes two = frame_of(128, 64, 3);
    // The first round makes two tiles. The second finds both in place, so the counter must stay at
    // two.
    for (int round = 0; round < 2; ++round) {
        s.surface_command({9, gfx::CODEC_CAPROGRESSIVE, false, Rect{0, 0, 128, 64}, two});
        EXPECT_EQ(s.tile_memory, 2 * TILE_MEMORY);
    }
    // The tiles leave too little for two more tiles or a surface of that size.
    EXPECT_RDP_ERROR(s.surface_command({9, gfx::CODEC_CAPROGRESSIVE, false, Rect{0, 0, 256, 64}, four}),
                     RdpError::Protocol, "rdpgfx surface memory limit exceeded");
    // A row 64 pixels wide costs 64 x 5.5 = 352 bytes, so this height makes a surface of about two
    // tiles in size. Only about one and a half are free at this point.
    EXPECT_RDP_ERROR(s.create(200, 64, std::uint16_t(2 * TILE_MEMORY / (64 * 5.5)), 0x20), RdpError::Protocol,
                     "rdpgfx surface memory limit exceeded");
    // Deleting the surface gives its tiles back.
    s.remove(9);
    EXPECT_EQ(s.tile_memory, 0u);
    // The same surface now fits, as the memory of surface 9 and its two tiles has been returned.
    s.create(200, 64, std::uint16_t(2 * TILE_MEMORY / (64 * 5.5)), 0x20);
}

TEST(ProgressiveSurface, OddOffsetConvertsThePictureFromPixels) {
    // The surface is 130 wide so that a 128-wide frame moved right by one pixel still fits,
    // covering columns 1 to 128.
    Target t(130, 64);
    const Bytes data = frame_of(128, 64, 4);
    const Region written = t.run(data, 1, 1, 0);
    EXPECT_EQ(written.extents, (Rect{1, 0, 129, 64}));
    // NV12 shares a chroma pair between two columns, starting at even ones. At offset 1 the tile's
    // pairs straddle those of the picture and cannot be copied over, so the expected planes come
    // from converting the surface pixels.
    Nv12Image expect(130, 64);
    expect.blit_rgba(Rect{1, 0, 129, 64}, t.pixels, 130 * 4, 1, 0);
    EXPECT_EQ(t.picture.luma, expect.luma);
    EXPECT_EQ(t.picture.chroma, expect.chroma);
    // Column 0 was not written.
    for (std::size_t r = 0; r < 64; ++r) ASSERT_EQ(t.pixels[r * 130 * 4], 0xFF);
}

TEST(ProgressiveSurface, EdgeTileOfASmallSurfaceWritesNothing) {
    // A 64 x 64 surface has a 2 x 2 grid, so tile (1, 0) is a valid index although its pixels
    // start at x = 64.
    Target t(64, 64);
    // A region inside the surface naming tile (1, 0), which lies outside it.
    test::prog::RegionPlan plan;
    plan.rects = {Rect{0, 0, 64, 64}};
    const EncodedTile e = encode(1);
    std::array<Bytes, 3> data;
    for (std::size_t c = 0; c < 3; ++c) data[c] = test::prog::first_pass(e.coef[c], uniform(6));
    plan.tiles = {test::prog::tile_first(1, 0, 255, 0, data, {0, 0, 0}, true)};
    test::prog::Writer w;
    w.frame_begin();
    w.block(0xCCC4, test::prog::region_body(plan));
    const auto before = t.pixels;
    EXPECT_TRUE(t.run(w.take()).empty());
    EXPECT_EQ(t.pixels, before);
    // The tile was made and kept even though none of it is visible. The result is an empty region,
    // not an error.
    EXPECT_NE(t.table[t.id].find(1), nullptr);
}

TEST(ProgressiveSurface, RegionPastTheSurfaceEdgeFails) {
    Target t(100, 64);
    test::prog::RegionPlan plan;
    // One column wider than the surface. A rectangle that sticks out is refused, not clipped.
    plan.rects = {Rect{0, 0, 101, 64}};
    const EncodedTile e = encode(1);
    std::array<Bytes, 3> data;
    for (std::size_t c = 0; c < 3; ++c) data[c] = test::prog::first_pass(e.coef[c], uniform(6));
    plan.tiles = {test::prog::tile_first(1, 0, 255, 0, data, {0, 0, 0}, true)};
    test::prog::Writer w;
    w.frame_begin();
    w.block(0xCCC4, test::prog::region_body(plan));
    auto e2 = catch_rdp([&] { t.run(w.take()); });
    EXPECT_EQ(e2.message, "Progressive update region out of bounds: 101x64");
}

TEST(ProgressiveSurface, AHugeSurfaceKeepsOnlyTheTilesUsed) {
    // 32,766 pixels square: about 262,000 tiles in the grid, 4 GB of pixels
    // that the kernel only backs where written.
    const std::uint16_t side = 32766;
    const std::size_t bytes = std::size_t(side) * side * 4;
    // The mapping reserves address space only, and memory is used page by page on first write. A
    // std::vector of this size would fill every byte and spoil the measurement.
    void* mem = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mem == MAP_FAILED) GTEST_SKIP() << "cannot reserve " << bytes << " bytes of address space";
    // The second number in statm is the count of pages held in memory, so it is multiplied by the
    // page size to get bytes.
    auto resident = [] {
        std::ifstream statm("/proc/self/statm");
        std::size_t size = 0, pages = 0;
        statm >> size >> pages;
        return pages * std::size_t(sysconf(_SC_PAGESIZE));
    };
    const std::size_t before = resident();
    SurfaceTable table;
    create_surface(table, 3, side, side);
    // A picture for the full surface would need about 1.6 GB. The updated rectangle lies wholly
    // outside this small one, so the test checks the pixels and not the picture.
    Nv12Image picture(64, 64);
    std::span<std::uint8_t> pixels(static_cast<std::uint8_t*>(mem), bytes);
    test::prog::RegionPlan plan;
    plan.rects = {Rect{32000, 32000, 32064, 32064}};
    const EncodedTile e = encode(2);
    std::array<Bytes, 3> data;
    for (std::size_t c = 0; c < 3; ++c) data[c] = test::prog::first_pass(e.coef[c], uniform(6));
    // Tile (500, 500) starts at 500 x 64 = 32000 in both directions, the corner of the rectangle
    // above.
    plan.tiles = {test::prog::tile_first(500, 500, 255, 0, data, {0, 0, 0}, true)};
    test::prog::Writer w;
    w.frame_begin();
    w.block(0xCCC4, test::prog::region_body(plan));
    const Region written = decode(table, 3, 1, w.take(), pixels, std::size_t(side) * 4, picture, 0, 0);
    EXPECT_EQ(written.extents, (Rect{32000, 32000, 32064, 32064}));
    EXPECT_EQ(table[3].tile_count(), 512u * 512u);
    EXPECT_EQ(table[3].tiles.size(), 1u);
    // About one tile (70 KB), the touched pages of pixels and the decoder's
    // buffers; a whole grid would be some 18 GB.
    EXPECT_LT(resident() - before, std::size_t(8) << 20);
    // The tile's index is column plus grid width times row, 500 + 512 x 500 = 256500. The
    // comparison covers its first row, 64 pixels of 4 bytes, and also shows that offsets beyond 2
    // GB are computed without overflow.
    EXPECT_EQ(std::memcmp(pixels.data() + std::size_t(32000) * side * 4 + 32000 * 4, table[3].find(500 + 512 * 500)->rgba.data(), 256), 0);
    munmap(mem, bytes);
}

TEST(ProgressiveSurface, FrameIdsDecideWhatIsWrittenAgain) {
    Target t(128, 64);
    // Frame 1 decodes both tiles.
    EXPECT_EQ(t.run(frame_of(128, 64, 1), 1).extents, (Rect{0, 0, 128, 64}));
    // Frame 2 decodes tile 1 only: the write-out covers it alone, although
    // the region spans both.
    test::prog::RegionPlan plan;
    plan.rects = {Rect{0, 0, 128, 64}};
    const EncodedTile e = encode(40);
    std::array<Bytes, 3> data;
    for (std::size_t c = 0; c < 3; ++c) data[c] = test::prog::first_pass(e.coef[c], uniform(6));
    plan.tiles = {test::prog::tile_first(1, 0, 255, 0, data, {0, 0, 0}, true)};
    test::prog::Writer w;
    // This stream has a frame begin and no frame end, and it is run twice below without a
    // duplicate error. The begin and end state therefore belongs to one decode call and is not
    // kept in the table.
    w.frame_begin();
    w.block(0xCCC4, test::prog::region_body(plan));
    const Bytes one = w.take();
    EXPECT_EQ(t.run(one, 2).extents, (Rect{64, 0, 128, 64}));
    // The same frame id again: the listed tile is written again.
    EXPECT_EQ(t.run(one, 2).extents, (Rect{64, 0, 128, 64}));
}

TEST(ProgressiveSurface, ATileThatFailedIsWrittenInALaterFrame) {
    Target t(128, 64);
    const EncodedTile e = encode(12);
    std::array<Bytes, 3> good, bad;
    for (std::size_t c = 0; c < 3; ++c) good[c] = test::prog::first_pass(e.coef[c], uniform(6));
    bad = good;
    bad[2].clear();  // empty Cr: the decode fails after the tile was marked
    // Builds the same one-tile command for either data set, so the frames differ in nothing but
    // the Cr bytes.
    auto command = [&](const std::array<Bytes, 3>& data) {
        test::prog::RegionPlan plan;
        plan.rects = {Rect{0, 0, 64, 64}};
        plan.tiles = {test::prog::tile_first(0, 0, 255, 0, data, {0, 0, 0}, true)};
        test::prog::Writer w;
        w.frame_begin();
        w.block(0xCCC4, test::prog::region_body(plan));
        return w.take();
    };
    EXPECT_EQ(catch_rdp([&] { t.run(command(bad), 1); }).message, "RLGR input or output is empty");
    for (std::size_t i = 0; i < 64 * 4; ++i) ASSERT_EQ(t.pixels[i], 0xFF);
    // The failed call left a tile already marked for frame 1. Frame 2 must still write it out in
    // full, or the surface would keep its old pixels there.
    EXPECT_EQ(t.run(command(good), 2).extents, (Rect{0, 0, 64, 64}));
    EXPECT_EQ(std::memcmp(t.pixels.data(), t.table[t.id].find(0)->rgba.data(), 256), 0);
}

TEST(ProgressiveSurface, ParallelFailureReportsTheLowestTileIndex) {
    const EncodedTile e = encode(14);
    std::array<Bytes, 3> good;
    for (std::size_t c = 0; c < 3; ++c) good[c] = test::prog::first_pass(e.coef[c], uniform(6));
    // An empty Cr slice fails late, after Y and Cb have been decoded, whereas the wrong
    // quantization index is found from the block's fields.
    std::array<Bytes, 3> no_cr = good;
    no_cr[2].clear();
    // Block order: tile 3 (empty Cr), tile 1 (a quantization index past the
    // table), tiles 0 and 2 good.
    test::prog::RegionPlan plan;
    plan.rects = {Rect{0, 0, 128, 128}};
    plan.tiles = {test::prog::tile_first(1, 1, 255, 0, no_cr, {0, 0, 0}, true),
                  test::prog::tile_first(1, 0, 255, 0, good, {0, 0, 3}, true),
                  test::prog::tile_first(0, 0, 255, 0, good, {0, 0, 0}, true),
                  test::prog::tile_first(0, 1, 255, 0, good, {0, 0, 0}, true)};
    test::prog::Writer w;
    w.frame_begin();
    w.block(0xCCC4, test::prog::region_body(plan));
    const Bytes data = w.take();

    Target parallel(128, 128);
    // Two tiles fail, and the report follows the grid index and not the block order. Tile (1, 0)
    // has index 1, lower than tile (1, 1), so its message is the one thrown and the outcome does
    // not depend on thread timing.
    auto caught = catch_rdp([&] { parallel.run(data); });
    EXPECT_EQ(caught.message, "Progressive quantization index out of range: 3");
    // Every tile was awaited: the good ones hold their decode, nothing was written.
    const Tile* t0 = parallel.table[parallel.id].find(0);
    ASSERT_NE(t0, nullptr);
    EXPECT_EQ(t0->coefficients[0], test::prog::reconstruct(e.coef[0], uniform(6)));
    // A 128 x 128 surface has a grid 128 / 64 + 1 = 3 tiles wide, so index 3 is column 0, row 1:
    // the last good block in the list. The failing tile (1, 1) has index 4.
    EXPECT_EQ(parallel.table[parallel.id].find(3)->coefficients[2], test::prog::reconstruct(e.coef[2], uniform(6)));
    for (auto b : parallel.pixels) ASSERT_EQ(b, 0xFF);

    // In order, the first block's failure ends the call.
    Target sequential(128, 128);
    const std::size_t saved = parallel_threshold;
    parallel_threshold = std::size_t(1) << 30;
    caught = catch_rdp([&] { sequential.run(data); });
    parallel_threshold = saved;
    EXPECT_EQ(caught.message, "RLGR input or output is empty");
    // The tile exists but its coefficients are still zero: tiles are made for the region before
    // the first one is decoded, and tile 0 comes third in block order.
    EXPECT_EQ(sequential.table[sequential.id].find(0)->coefficients[0], Plane{});
}

TEST(ProgressiveSurface, RepeatedTileDecodesInBlockOrder) {
    // Four blocks, two for the same tile: a first pass then an upgrade that
    // sees it, in order.
    Target t(192, 64);
    const EncodedTile e = encode(6);
    test::prog::RegionPlan plan;
    plan.rects = {Rect{0, 0, 192, 64}};
    // One quality entry puts first passes at 6 + 4 = 10. The upgrade with quality 255 then goes
    // from 10 to 6, four bits per band.
    plan.qualities = {{uniform(4), uniform(4), uniform(4)}};
    std::array<Bytes, 3> first;
    for (std::size_t c = 0; c < 3; ++c) first[c] = test::prog::first_pass(e.coef[c], uniform(10));
    std::array<Plane, 3> sign;
    std::array<test::prog::UpgradeData, 3> up;
    for (std::size_t c = 0; c < 3; ++c) {
        // The signs are those of the first pass at bit position 10, so this upgrade is only right
        // for a tile that has already decoded that pass.
        sign[c] = test::prog::quantize(e.coef[c], uniform(10));
        up[c] = test::prog::upgrade(e.coef[c], sign[c], uniform(10), uniform(6));
    }
    plan.tiles = {test::prog::tile_first(0, 0, 0, 0, first), test::prog::tile_first(1, 0, 0, 0, first),
                  test::prog::tile_first(2, 0, 0, 0, first), test::prog::tile_upgrade(0, 0, 255, up)};
    test::prog::Writer w;
    w.frame_begin();
    w.block(0xCCC4, test::prog::region_body(plan));
    t.run(w.take());
    for (std::size_t c = 0; c < 3; ++c) EXPECT_EQ(t.table[t.id].find(0)->coefficients[c], test::prog::reconstruct(e.coef[c], uniform(6)));
    // Tile 1 received the same first pass and no upgrade, so it must still hold the coarse values.
    // The upgrade went to tile 0 alone.
    EXPECT_EQ(t.table[t.id].find(1)->coefficients[0], test::prog::reconstruct(e.coef[0], uniform(10)));
}

TEST(ProgressiveStream, FrameBracket) {
    const Bytes frame = frame_of(64, 64, 2);
    // The region block of that frame, alone.
    Bytes region;
    {
        // Walks the blocks of the frame. Each has a two-byte type and a four-byte length, and the
        // length counts these six bytes too, so the body is len - 6 bytes long.
        ReadCursor c(frame);
        while (c.remaining()) {
            const std::uint16_t type = c.read_u16_le();
            const std::uint32_t len = c.read_u32_le();
            ByteView body = c.read_slice(len - 6);
            if (type == 0xCCC4) {
                test::prog::Writer w;
                w.block(type, Bytes(body.begin(), body.end()));
                region = w.take();
            }
        }
    }
    // Puts the saved region between two lists of marker blocks: 1 is a frame begin, 2 a frame end
    // and anything else a sync. The region bytes are written as they are because they already
    // carry their header.
    auto with = [&](std::initializer_list<int> before, std::initializer_list<int> after) {
        test::prog::Writer w;
        for (int b : before) b == 1 ? w.frame_begin() : b == 2 ? w.frame_end() : w.sync();
        w.w.write_slice(region);
        for (int b : after) b == 1 ? w.frame_begin() : b == 2 ? w.frame_end() : w.sync();
        return w.take();
    };
    Target t(64, 64);
    // Empty data is a valid command that updates nothing.
    EXPECT_TRUE(t.run({}).empty());
    EXPECT_TRUE(t.run(with({}, {1, 2})).empty());    // region before FRAME_BEGIN
    EXPECT_TRUE(t.run(with({1, 2}, {})).empty());    // after FRAME_END
    for (auto b : t.pixels) ASSERT_EQ(b, 0xFF);
    // Misplaced regions are passed over quietly, but misplaced frame markers are errors. Two
    // begins fail here, and a begin after an end fails on the next line.
    EXPECT_EQ(catch_rdp([&] { t.run(with({1, 1}, {})); }).message, "Progressive duplicate frame begin");
    EXPECT_EQ(catch_rdp([&] { t.run(with({2, 1}, {})); }).message, "Progressive frame begin after frame end");
    EXPECT_FALSE(t.run(with({0, 1, 0}, {0, 2, 0})).empty());  // SYNC anywhere
}

TEST(ProgressiveStream, BadInputFailsWithItsMessage) {
    const EncodedTile e = encode(8);
    std::array<Bytes, 3> data;
    for (std::size_t c = 0; c < 3; ++c) data[c] = test::prog::first_pass(e.coef[c], uniform(6));
    // The valid starting point for the cases below. It has one quality table, so quality 1 is
    // already out of range, and its table values of 1 are allowed because the minimum of 6 applies
    // to the base tables.
    auto good_plan = [&] {
        test::prog::RegionPlan plan;
        plan.rects = {Rect{0, 0, 64, 64}};
        plan.qualities = {{uniform(1), uniform(1), uniform(1)}};
        plan.tiles = {test::prog::tile_first(0, 0, 255, 0, data, {0, 0, 0}, true)};
        return plan;
    };
    auto command = [&](const Bytes& region_body) {
        test::prog::Writer w;
        w.frame_begin();
        w.block(0xCCC4, region_body);
        return w.take();
    };
    // Takes a valid plan, applies one change and wraps it in a command. Cases that cannot be
    // expressed as a plan edit the finished bytes instead.
    auto with_plan = [&](auto change) {
        auto plan = good_plan();
        change(plan);
        return command(test::prog::region_body(plan));
    };
    Bytes mismatch = test::prog::region_body(good_plan());
    // One surplus byte makes the body longer than its counts imply. The region header takes 12
    // bytes, so the data present is size - 12 and the data needed is one less, size - 13.
    mismatch.push_back(0);
    Quant five = uniform(6);
    // One band below 6 is enough to refuse the table, even with the other nine valid.
    five[HH3] = 5;
    Bytes tail_past = test::prog::tile_first(0, 0, 255, 0, data, {0, 0, 0}, true);
    // The length becomes 0x00FF = 255 while the tile block ends right after its Cr data, hence the
    // message with 0 bytes left.
    tail_past[20] = 0xFF;  // tailLen low byte
    tail_past[21] = 0x00;

    Bytes overflow = test::prog::region_body(good_plan());
    // The rectangle follows the 12-byte region header, with x at byte 12 and the width at byte 16,
    // low byte first. 0xFDE8 is 65000 and 0x0258 is 600; their sum 65600 does not fit in 16 bits.
    overflow[12] = 0xE8;  // x 65000
    overflow[13] = 0xFD;
    overflow[16] = 0x58;  // width 600
    overflow[17] = 0x02;

    struct Case {
        const char* name;
        Bytes data;
        RdpError kind;
        std::string message;
    };
    // The raw byte cases spell out a block header: type and length, low byte first, with the
    // length counting the six header bytes. A length of 7 with nothing after the header lacks 1
    // byte, and a region block of length 8 has a body of only 2. Tile (2,0) is out of range
    // because a 64-pixel surface has grid indices 0 and 1.
    const std::vector<Case> cases = {
        {"tile index", with_plan([&](auto& s) { s.tiles = {test::prog::tile_first(2, 0, 255, 0, data, {0, 0, 0}, true)}; }),
         RdpError::Protocol, "Progressive tile index out of range: (2,0)"},
        {"tile row", with_plan([&](auto& s) { s.tiles = {test::prog::tile_first(0, 2, 255, 0, data, {0, 0, 0}, true)}; }),
         RdpError::Protocol, "Progressive tile index out of range: (0,2)"},
        {"length mismatch", command(mismatch), RdpError::Protocol, "Progressive region length mismatch: need " +
                                                                    std::to_string(mismatch.size() - 13) + " have " +
                                                                    std::to_string(mismatch.size() - 12)},
        {"numQuant 8", with_plan([](auto& s) { s.quants.assign(8, uniform(6)); }), RdpError::Protocol,
         "Progressive region has too many quantization tables: 8"},
        {"tileSize 32", with_plan([](auto& s) { s.tile_size = 32; }), RdpError::Protocol,
         "Progressive invalid region tileSize: 32"},
        {"no rectangles", with_plan([](auto& s) { s.rects.clear(); }), RdpError::Protocol,
         "Progressive region declares no rectangles"},
        {"quality index", with_plan([&](auto& s) { s.tiles = {test::prog::tile_first(0, 0, 1, 0, data)}; }),
         RdpError::Protocol, "Progressive progressive-quantization index out of range: 1"},
        {"quant index", with_plan([&](auto& s) { s.tiles = {test::prog::tile_first(0, 0, 255, 0, data, {0, 1, 0}, true)}; }),
         RdpError::Protocol, "Progressive quantization index out of range: 1"},
        {"quant value 5", with_plan([&](auto& s) { s.quants = {five}; }), RdpError::Protocol,
         "Progressive quantization value less than 6"},
        {"stray bytes", with_plan([](auto& s) { s.tile_tail = {1, 2, 3}; }), RdpError::Protocol,
         "Progressive tile data has 3 bytes remaining"},
        {"tailLen past the block", with_plan([&](auto& s) { s.tiles = {tail_past}; }), RdpError::Underrun,
         "need 255 bytes, have 0"},
        {"count mismatch", with_plan([](auto& s) { s.num_tiles = 2; }), RdpError::Protocol,
         "Progressive tile count mismatch: 1 expected 2"},
        {"count exceeded", with_plan([](auto& s) { s.num_tiles = 0; }), RdpError::Protocol,
         "Progressive tile count exceeds declared count: 0"},
        {"tile type", with_plan([&](auto& s) { s.tiles[0][0] = 0xC8; }), RdpError::Protocol,
         "Progressive invalid tile block type: 0xccc8"},
        {"tile length", with_plan([&](auto& s) { s.tiles = {test::bytes({0xC5, 0xCC, 5, 0, 0, 0})}; }), RdpError::Protocol,
         "Progressive tile block length too small: 5"},
        {"block length 5", test::bytes({0xC0, 0xCC, 5, 0, 0, 0}), RdpError::Protocol, "Progressive block length too small: 5"},
        {"short header", test::bytes({0xC0, 0xCC, 5}), RdpError::Underrun, "need 4 bytes, have 1"},
        {"block past the data", test::bytes({0xC2, 0xCC, 7, 0, 0, 0}), RdpError::Underrun, "need 1 bytes, have 0"},
        {"unknown block", test::bytes({0xC8, 0xCC, 6, 0, 0, 0}), RdpError::Protocol,
         "unknown Progressive block type: 0xccc8"},
        {"sync length", test::bytes({0xC0, 0xCC, 6, 0, 0, 0}), RdpError::Protocol, "Progressive invalid sync block length: 6"},
        {"sync magic", test::bytes({0xC0, 0xCC, 12, 0, 0, 0, 1, 2, 3, 4, 0, 1}), RdpError::Protocol,
         "Progressive invalid magic: 0x04030201"},
        {"sync version", test::bytes({0xC0, 0xCC, 12, 0, 0, 0, 0xCA, 0xAC, 0xCC, 0xCA, 0, 2}), RdpError::Protocol,
         "Progressive invalid version: 0x0200"},
        {"frame end length", test::bytes({0xC2, 0xCC, 7, 0, 0, 0, 0}), RdpError::Protocol,
         "Progressive invalid frame end block length: 7"},
        {"context tile size", test::bytes({0xC3, 0xCC, 10, 0, 0, 0, 0, 32, 0, 0}), RdpError::Protocol,
         "Progressive invalid tileSize: 32"},
        {"region header", test::bytes({0xC4, 0xCC, 8, 0, 0, 0, 64, 0}), RdpError::Underrun,
         "Progressive region header underrun: 2"},
        {"rectangle overflow", command(overflow), RdpError::Protocol, "rectangle width overflow: 65000+600"},
    };
    for (const Case& c : cases) {
        // A new surface for each case keeps tiles and frame marks from an earlier failure out of
        // the next one.
        Target t(64, 64);
        auto caught = catch_rdp([&] { t.run(c.data); });
        EXPECT_TRUE(caught.thrown) << c.name;
        EXPECT_EQ(caught.kind, c.kind) << c.name;
        EXPECT_EQ(caught.message, c.message) << c.name;
        for (auto b : t.pixels) ASSERT_EQ(b, 0xFF) << c.name;
    }
    // Values above 15 cannot come in a nibble; the table check still holds.
    Quant sixteen = uniform(6);
    sixteen[LH2] = 16;
    EXPECT_EQ(catch_rdp([&] { check_quant(sixteen); }).message, "Progressive quantization value greater than 15");
    Quant both = sixteen;
    // With HL1 at 5 and LH2 at 16 both limits are broken, and the message about the low value is
    // the one reported.
    both[HL1] = 5;
    EXPECT_EQ(catch_rdp([&] { check_quant(both); }).message, "Progressive quantization value less than 6");
}

TEST(ProgressiveStream, PixelBufferMustCoverTheSurface) {
    SurfaceTable table;
    create_surface(table, 1, 64, 64);
    // One row short: 64 x 63 x 4 = 16128 bytes, where 64 rows at stride 256 need 16384. The data
    // is empty, so the buffer is checked even when nothing would be written.
    std::vector<std::uint8_t> px(64 * 63 * 4);
    Nv12Image pic(64, 64);
    auto e = catch_rdp([&] { decode(table, 1, 1, {}, px, 256, pic, 0, 0); });
    EXPECT_EQ(e.message, "Progressive surface buffer too small: 16128 bytes at stride 256 for 64x64");
}

}  // namespace
}  // namespace velmora::rdp::progressive
