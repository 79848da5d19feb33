// A small progressive encoder of the tests, written from the public graphics
// pipeline and RemoteFX documents: colour to YCbCr, the forward
// reduce-extrapolate wavelet, progressive quantization, RLGR1 first passes,
// SRL and raw bit planes for upgrades, and the block layouts.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "protocol/rdp/codec/progressive/records.hpp"
#include "codec_encoders.hpp"

namespace velmora::rdp::test::prog {

using progressive::Quant;
using Plane = std::array<std::int16_t, 4096>;

// Sub-band spans of the reduce-extrapolate layout, from the level shapes.
struct Span {
    std::size_t first, count;
};
// Bands run from the finest level to the coarsest, three detail bands per level and then the 9 x 9
// LL3. The low/high lengths are 33/31, 17/16 and 9/8, so level 1 takes 1023 + 1023 + 961 = 3007
// values, level 2 takes 800 and level 3 takes 208. LL3 then starts at 4015 and its 81 values end
// exactly at 4096.
inline std::array<Span, 10> layout() {
    std::array<Span, 10> out{};
    std::size_t at = 0, b = 0;
    for (int level = 1; level <= 3; ++level) {
        const std::size_t nl = (64u >> level) + 1, nh = level == 1 ? 31 : (64u + (1u << (level - 1))) >> level;
        for (std::size_t count : {nl * nh, nh * nl, nh * nh}) {
            out[b++] = {at, count};
            at += count;
        }
    }
    out[9] = {at, 81};
    return out;
}

// Division truncates toward zero, so half(-3) is -1, while the >> 1 used for the high values
// floors and would give -2. The two are not interchangeable for negative sums.
inline std::int32_t half(std::int32_t a) { return a / 2; }

// One line of w = nl + nh values at stride xs into nl low and nh high values.
inline void forward_line(const std::int32_t* x, std::size_t xs, int level, std::int32_t* low, std::int32_t* high) {
    const std::size_t nh = level == 1 ? 31 : (64u + (1u << (level - 1))) >> level;
    auto X = [&](std::size_t i) { return x[i * xs]; };
    // Each high value is half the distance between an odd sample and the mean of its even
    // neighbours. The low values below are built from these, so this loop has to finish first.
    for (std::size_t k = 0; k < nh; ++k) high[k] = (X(2 * k + 1) - half(X(2 * k) + X(2 * k + 2))) >> 1;
    // At k = 0 there is no high value to the left, so high[0] counts twice, as if the line were
    // mirrored at its start.
    for (std::size_t k = 0; k < nh; ++k) low[k] = X(2 * k) + half(high[k == 0 ? 0 : k - 1] + high[k]);
    if (level == 1) {
        // Level 1 has 64 samples but only 31 high values, so sample 62 has no right-hand high
        // value and the missing one counts as zero.
        low[nh] = X(2 * nh) + half(high[nh - 1]);
        // This continues the line through samples 62 and 63 by one step. With 63 exactly midway
        // between 62 and the new point, a 32nd high value would be zero, which is why it can be
        // left out.
        low[nh + 1] = 2 * X(2 * nh + 1) - X(2 * nh);  // extrapolated
    } else {
        // Levels 2 and 3 have an odd width (33 and 17) and end on an even sample. Mirroring the
        // last high value gives half(2 * high), which is just high.
        low[nh] = X(2 * nh) + high[nh - 1];
    }
}

// One level: a w x w block into HL, LH, HH and LL sub-arrays at `out`.
inline void forward_block(const std::vector<std::int32_t>& in, int level, std::int32_t* out) {
    const std::size_t nl = (64u >> level) + 1, nh = level == 1 ? 31 : (64u + (1u << (level - 1))) >> level;
    const std::size_t w = nl + nh;
    std::vector<std::int32_t> lv(nl * w), hv(nh * w), lo(nl), hi(nh);
    // Columns are split first, into lv and hv, and the rows of each are split afterwards. HL is
    // therefore high across and low down, LH the reverse. Because of the integer rounding,
    // swapping the passes could change the results.
    for (std::size_t c = 0; c < w; ++c) {
        forward_line(in.data() + c, w, level, lo.data(), hi.data());
        for (std::size_t r = 0; r < nl; ++r) lv[r * w + c] = lo[r];
        for (std::size_t r = 0; r < nh; ++r) hv[r * w + c] = hi[r];
    }
    std::int32_t* hl = out;
    std::int32_t* lh = out + nl * nh;
    std::int32_t* hh = out + 2 * nl * nh;
    std::int32_t* ll = hh + nh * nh;
    for (std::size_t r = 0; r < nl; ++r) {
        forward_line(lv.data() + r * w, 1, level, lo.data(), hi.data());
        for (std::size_t c = 0; c < nl; ++c) ll[r * nl + c] = lo[c];
        for (std::size_t c = 0; c < nh; ++c) hl[r * nh + c] = hi[c];
    }
    for (std::size_t r = 0; r < nh; ++r) {
        forward_line(hv.data() + r * w, 1, level, lo.data(), hi.data());
        for (std::size_t c = 0; c < nl; ++c) lh[r * nl + c] = lo[c];
        for (std::size_t c = 0; c < nh; ++c) hh[r * nh + c] = hi[c];
    }
}

// 64 x 64 values (row-major) into a plane of three levels.
inline Plane forward_dwt(const Plane& pixels) {
    std::vector<std::int32_t> cur(pixels.begin(), pixels.end()), plane(4096);
    // Plane offset of each level's block, indexed by level; entry 0 is only padding. They equal
    // the running totals of layout().
    const std::size_t starts[4] = {0, 0, 3007, 3807};
    for (int level = 1; level <= 3; ++level) {
        const std::size_t nl = (64u >> level) + 1, nh = level == 1 ? 31 : (64u + (1u << (level - 1))) >> level;
        const std::size_t w = nl + nh;
        std::vector<std::int32_t> block(w * w);
        forward_block(cur, level, block.data());
        // The whole block is copied, LL included. Each level's LL is then overwritten by the next
        // level's block, which has exactly that size: 33 x 33 = 1089 values from 3007, then 17 x
        // 17 = 289 from 3807, both ending at 4096. Only the last LL survives, at 4015.
        std::copy(block.begin(), block.end(), plane.begin() + std::ptrdiff_t(starts[level]));
        const std::size_t ll = 2 * nl * nh + nh * nh;
        cur.assign(block.begin() + std::ptrdiff_t(ll), block.end());
    }
    Plane out{};
    for (std::size_t i = 0; i < 4096; ++i) out[i] = std::int16_t(std::clamp(plane[i], -32768, 32767));
    return out;
}

// RGBA (64 x 64 x 4) into Y, Cb, Cr planes in 1/32 steps, Y centred on 0.
inline std::array<Plane, 3> ycbcr(const std::vector<std::uint8_t>& rgba) {
    std::array<Plane, 3> out{};
    for (std::size_t i = 0; i < 4096; ++i) {
        const double r = rgba[4 * i], g = rgba[4 * i + 1], b = rgba[4 * i + 2];
        // 4096 is 128 * 32, so black becomes -4096 and white 255 * 32 - 4096 = 4064.
        out[0][i] = std::int16_t(std::lround((0.299 * r + 0.587 * g + 0.114 * b) * 32 - 4096));
        out[1][i] = std::int16_t(std::lround((-0.168935 * r - 0.331665 * g + 0.50059 * b) * 32));
        out[2][i] = std::int16_t(std::lround((0.499813 * r - 0.418531 * g - 0.081282 * b) * 32));
    }
    return out;
}

// Values a first pass sends at `bit_pos`: sign and magnitude in the detail
// bands, a floor in LL3 (whose upgrades add unsigned bits).
inline Plane quantize(const Plane& coef, const Quant& bit_pos) {
    Plane q{};
    const auto spans = layout();
    for (std::size_t b = 0; b < 10; ++b)
        for (std::size_t i = spans[b].first; i < spans[b].first + spans[b].count; ++i) {
            // Positions count from 1, so a position of 6 drops 5 bits. A position of 0 would make
            // the shift count negative.
            const int s = int(bit_pos[b]) - 1, c = coef[i];
            // Detail bands round toward zero and LL3 rounds down. At position 6, -100 becomes -3
            // in a detail band but -4 in LL3.
            q[i] = std::int16_t(b == 9 ? c >> s : (c < 0 ? -((-c) >> s) : c >> s));
        }
    return q;
}

// The coefficients the decoder should hold at `bit_pos`.
inline Plane reconstruct(const Plane& coef, const Quant& bit_pos) {
    Plane q = quantize(coef, bit_pos);
    const auto spans = layout();
    for (std::size_t b = 0; b < 10; ++b)
        for (std::size_t i = spans[b].first; i < spans[b].first + spans[b].count; ++i)
            q[i] = std::int16_t(q[i] * (1 << (bit_pos[b] - 1)));
    return q;
}

// RLGR1 data of a first pass; LL3 goes as differences.
inline Bytes first_pass(const Plane& coef, const Quant& bit_pos) {
    Plane q = quantize(coef, bit_pos);
    const Span ll3 = layout()[9];
    // Going backwards keeps q[i - 1] undifferenced when it is subtracted. The first LL3 value
    // stays absolute: 10, 12, 9 becomes 10, 2, -3.
    for (std::size_t i = ll3.first + ll3.count - 1; i > ll3.first; --i) q[i] = std::int16_t(q[i] - q[i - 1]);
    return rlgr_encode(false, q);
}

struct UpgradeData {
    Bytes srl, raw;
};

// SRL writer mirroring the decoder's state.
class SrlWriter {
public:
    void value(std::int32_t v, unsigned n) {
        // Zeros are only counted here and reach the stream with the next nonzero value. Zeros
        // still pending at take() put no bits in the stream.
        if (v == 0) {
            ++zeros_;
            return;
        }
        flush_runs();
        w_.bit(1);
        // Read k only after flush_runs(), which can raise kp_. The flush also leaves zeros_ below
        // 2^k, so the remainder fits in k bits. From the initial state, three zeros give one 0 bit
        // for a run of two, then the 1 bit and a remainder of 1 in one bit.
        const unsigned k = kp_ >> 3;
        if (k) w_.put(zeros_, k);
        zeros_ = 0;
        w_.bit(v < 0);
        kp_ = kp_ >= 6 ? kp_ - 6 : 0;
        const std::uint32_t m = std::uint32_t(std::abs(v));
        // The magnitude is unary: m - 1 zeros and a closing 1, which is dropped at the largest
        // value n bits allow. For n = 2, 1 is "1", 2 is "01" and 3 is "00". For n = 1 the
        // magnitude can only be 1, so nothing is sent.
        if (n > 1) {
            for (std::uint32_t i = 1; i < m; ++i) w_.bit(0);
            if (m < (1u << n) - 1) w_.bit(1);
        }
    }
    Bytes take() { return w_.take(); }

private:
    // Whole runs of 2^k zeros before the next nonzero value.
    void flush_runs() {
        // The run length is re-read on every turn because each full run raises kp_. The cap of 80
        // limits k to 10, a run of 1024 zeros.
        while (zeros_ >= (1u << (kp_ >> 3))) {
            w_.bit(0);
            zeros_ -= 1u << (kp_ >> 3);
            kp_ = std::min(kp_ + 4, 80u);
        }
    }
    BitWriter w_;
    unsigned kp_ = 8;
    std::uint32_t zeros_ = 0;
};

// Upgrade of one component from `from` to `to`; `sign` is the decoder's sign
// plane as the encoder tracks it (the first pass's values, refined here).
inline UpgradeData upgrade(const Plane& coef, Plane& sign, const Quant& from, const Quant& to) {
    BitWriter raw;
    SrlWriter srl;
    const auto spans = layout();
    for (std::size_t b = 0; b < 10; ++b) {
        // Each band needs from >= to >= 1, since n is unsigned and would wrap otherwise. The shift
        // s leaves the value at the new precision, and its low n bits are those the earlier passes
        // have not sent.
        const unsigned n = from[b] - to[b], s = to[b] - 1;
        if (n == 0) continue;
        const std::uint32_t mask = (1u << n) - 1;
        for (std::size_t i = spans[b].first; i < spans[b].first + spans[b].count; ++i) {
            const int c = coef[i];
            const std::uint32_t mag = std::uint32_t(std::abs(c)) >> s;
            // The floor taken by quantize() is what lets LL3 refine with plain unsigned bits. For
            // -100 from 6 to 4, the first pass held -4, the new value is -100 >> 3 = -13, and its
            // low two bits are 3: -4 * 4 + 3 = -13.
            if (b == 9) {
                raw.put(std::uint32_t(c >> s) & mask, n);
            } else if (sign[i] != 0) {
                // The sign is already known here, so only magnitude bits are sent.
                raw.put(mag & mask, n);
            } else {
                const std::int32_t v = c < 0 ? -std::int32_t(mag & mask) : std::int32_t(mag & mask);
                srl.value(v, n);
                // Once this is nonzero, later upgrades send the coefficient through the raw
                // stream. A zero stays with SRL, so the same plane must be passed to successive
                // upgrades in order.
                sign[i] = std::int16_t(v);
            }
        }
    }
    return {srl.take(), raw.take()};
}

// Packs ten values in five bytes, low nibble first, from coarse to fine: LL3, then the three bands
// of levels 3, 2 and 1. The indices follow layout(), where level 1 comes first. Each value must
// fit in 4 bits or it spills into its neighbour.
inline Bytes quant_bytes(const Quant& q) {
    return Bytes{std::uint8_t(q[9] | (q[6] << 4)), std::uint8_t(q[7] | (q[8] << 4)), std::uint8_t(q[3] | (q[4] << 4)),
                 std::uint8_t(q[5] | (q[0] << 4)), std::uint8_t(q[1] | (q[2] << 4))};
}

inline Quant uniform(std::uint32_t v) {
    Quant q;
    q.values.fill(v);
    return q;
}

// Progressive blocks.
struct Writer {
    WriteCursor w;

    void block(std::uint16_t type, const Bytes& body) {
        w.write_u16_le(type);
        // The length covers the 6 bytes of type and length too, so an empty body gives 6.
        w.write_u32_le(std::uint32_t(body.size() + 6));
        w.write_slice(body);
    }
    void sync() {
        WriteCursor b;
        b.write_u32_le(0xCACCACCA);
        b.write_u16_le(0x0100);
        block(0xCCC0, b.take());
    }
    void frame_begin() { block(0xCCC1, Bytes{1, 0, 0, 0, 1, 0}); }
    void frame_end() { block(0xCCC2, {}); }
    void context() { block(0xCCC3, Bytes{0, 64, 0, 0}); }
    Bytes take() { return w.take(); }
};

inline Bytes tile_first(std::uint16_t xi, std::uint16_t yi, std::uint8_t quality, std::uint8_t flags,
                        const std::array<Bytes, 3>& data, std::array<std::uint8_t, 3> quant = {0, 0, 0},
                        bool simple = false, const Bytes& tail = {}) {
    WriteCursor b;
    b.write_u16_le(simple ? 0xCCC5 : 0xCCC6);
    // Type 2, length 4, quant bytes 3, position 4, flags 1, quality 1 and four 16-bit sizes make
    // 23. The simple form has no quality byte.
    const std::size_t header = simple ? 22 : 23;
    b.write_u32_le(std::uint32_t(header + data[0].size() + data[1].size() + data[2].size() + tail.size()));
    for (auto q : quant) b.write_u8(q);
    b.write_u16_le(xi);
    b.write_u16_le(yi);
    b.write_u8(flags);
    if (!simple) b.write_u8(quality);
    for (const Bytes& d : data) b.write_u16_le(std::uint16_t(d.size()));
    b.write_u16_le(std::uint16_t(tail.size()));
    for (const Bytes& d : data) b.write_slice(d);
    b.write_slice(tail);
    return b.take();
}

inline Bytes tile_upgrade(std::uint16_t xi, std::uint16_t yi, std::uint8_t quality, const std::array<UpgradeData, 3>& u,
                          std::array<std::uint8_t, 3> quant = {0, 0, 0}) {
    WriteCursor b;
    b.write_u16_le(0xCCC7);
    // Fixed part: type 2, length 4, quant bytes 3, position 4, quality 1 and six 16-bit sizes. All
    // sizes come before the data, which then goes SRL before raw for each component.
    std::size_t len = 26;
    for (const auto& c : u) len += c.srl.size() + c.raw.size();
    b.write_u32_le(std::uint32_t(len));
    for (auto q : quant) b.write_u8(q);
    b.write_u16_le(xi);
    b.write_u16_le(yi);
    b.write_u8(quality);
    for (const auto& c : u) {
        b.write_u16_le(std::uint16_t(c.srl.size()));
        b.write_u16_le(std::uint16_t(c.raw.size()));
    }
    for (const auto& c : u) {
        b.write_slice(c.srl);
        b.write_slice(c.raw);
    }
    return b.take();
}

struct RegionPlan {
    std::vector<Rect> rects;
    std::vector<Quant> quants{uniform(6)};
    std::vector<std::array<Quant, 3>> qualities;
    std::vector<Bytes> tiles;
    std::uint8_t flags = 0x01;
    std::uint8_t tile_size = 64;
    int num_tiles = -1;  // -1: the number of tiles
    Bytes tile_tail;     // stray bytes after the tile blocks
};

inline Bytes region_body(const RegionPlan& r) {
    Bytes tiles;
    for (const Bytes& t : r.tiles) tiles.insert(tiles.end(), t.begin(), t.end());
    // The tail counts in the byte length written below but not in the default tile count.
    tiles.insert(tiles.end(), r.tile_tail.begin(), r.tile_tail.end());
    WriteCursor b;
    b.write_u8(r.tile_size);
    b.write_u16_le(std::uint16_t(r.rects.size()));
    b.write_u8(std::uint8_t(r.quants.size()));
    b.write_u8(std::uint8_t(r.qualities.size()));
    b.write_u8(r.flags);
    b.write_u16_le(std::uint16_t(r.num_tiles < 0 ? r.tiles.size() : std::size_t(r.num_tiles)));
    b.write_u32_le(std::uint32_t(tiles.size()));
    for (const Rect& x : r.rects)
        for (std::uint16_t v : {x.left, x.top, x.width(), x.height()}) b.write_u16_le(v);
    for (const Quant& q : r.quants) b.write_slice(quant_bytes(q));
    for (const auto& e : r.qualities) {
        // Each quality entry is this byte followed by three packed quants, 16 bytes in total.
        b.write_u8(0);
        for (const Quant& q : e) b.write_slice(quant_bytes(q));
    }
    b.write_slice(tiles);
    return b.take();
}

// A test picture: gradients, a hard-edged box and some texture, different per seed.
inline std::vector<std::uint8_t> picture(unsigned seed) {
    std::vector<std::uint8_t> px(64 * 64 * 4);
    std::mt19937 rng(seed);
    for (std::size_t y = 0; y < 64; ++y)
        for (std::size_t x = 0; x < 64; ++x) {
            std::uint8_t* p = px.data() + (y * 64 + x) * 4;
            // The sums wrap at 256, so a nonzero seed can also put a sharp step into the gradient.
            p[0] = std::uint8_t(x * 4 + seed * 7);
            p[1] = std::uint8_t(y * 3 + seed * 13);
            p[2] = std::uint8_t(128 + int(60 * std::sin((x + y + seed) / 6.0)));
            if (x > 20 && x < 44 && y > 16 && y < 40) p[0] = p[1] = p[2] = std::uint8_t(seed % 2 ? 250 : 10);
            // Runs after the box, so the noisy columns cut through it. The generator is seeded and
            // drawn in a fixed order, so a seed gives the same noise each time.
            if ((x + seed) % 17 == 0) p[1] = std::uint8_t(rng());
            p[3] = 0xFF;
        }
    return px;
}

}  // namespace velmora::rdp::test::prog
