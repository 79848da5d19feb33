/*
 * Turns the entropy-coded data of one tile block into pixels. For each of the three components
 * decode_tile works out the bit positions and runs a first or an upgrade pass, which updates the
 * coefficients, signs and bit positions kept in the tile and leaves samples in the scratch planes.
 * Once all three planes are ready, convert merges them into RGBA and derives the NV12 planes from
 * that. An upgrade builds on what earlier passes stored, so blocks of one tile must be decoded in
 * order, while scratch carries nothing from one tile to the next.
 */
#include "protocol/rdp/codec/progressive/tile.hpp"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "protocol/rdp/codec/bitstream.hpp"
#include "protocol/rdp/codec/progressive/dwt.hpp"
#include "protocol/rdp/codec/rfx.hpp"
#include "protocol/rdp/codec/rfx_rlgr.hpp"
#include "protocol/rdp/core/error.hpp"
#include "protocol/rdp/gdi/nv12.hpp"

namespace velmora::rdp::progressive {
namespace {

// The low half of a split is wider than the high half: 33 + 31 = 64, then 17 + 16 = 33, then 9 + 8
// = 17. The counts follow from that, such as 31 * 33 = 1023 and 9 * 9 = 81, and the spans run back
// to back to 4096.
constexpr std::array<BandSpan, 10> kReduceLayout{{{0, 1023}, {1023, 1023}, {2046, 961}, {3007, 272}, {3279, 272},
                                                  {3551, 256}, {3807, 72}, {3879, 72}, {3951, 64}, {4015, 81}}};
// Even halves of 32, 16 and 8. The starts 3072 and 3840 are also the block offsets that
// inverse_transform uses.
constexpr std::array<BandSpan, 10> kPlainLayout{{{0, 1024}, {1024, 1024}, {2048, 1024}, {3072, 256}, {3328, 256},
                                                 {3584, 256}, {3840, 64}, {3904, 64}, {3968, 64}, {4032, 64}}};

using Plane = std::array<std::int16_t, kPlane>;

std::int16_t saturate(std::int64_t v) { return std::int16_t(std::clamp<std::int64_t>(v, -32768, 32767)); }

// coefficient + (value << s), saturated; shifts past 16 bits saturate any
// nonzero value.
std::int16_t add_shifted(std::int16_t coefficient, std::int64_t value, std::uint32_t s) {
    // Tested before the shift, so a zero value leaves the coefficient alone however large s is.
    if (value == 0) return coefficient;
    // From 17 on, even a value of 1 adds 131072, which passes the 16-bit range from any
    // coefficient. Returning here also keeps the shift below within 64 bits.
    if (s > 16) return value > 0 ? 32767 : -32768;
    return saturate(std::int64_t(coefficient) + value * (std::int64_t(1) << s));
}

// n raw bits as a number whose low 16 bits are taken as a signed value.
std::int16_t read_raw(BitStream& bits, std::uint32_t n) {
    // The stream holds the high bits first and the low 16 are what survives: for n = 18, two bits
    // are skipped and sixteen read. With fewer than 16 bits the result cannot be negative.
    if (n > 16) {
        bits.skip(n - 16);
        n = 16;
    }
    return std::int16_t(std::uint16_t(bits.read(n)));
}

// Simplified run-length values of one component.
struct Srl {
    BitStream& bits;
    // Adaptive run parameter in eighths of a bit. It moves between 0 and 80, so k is at most 10
    // and the run shift stays small.
    std::uint32_t kp = 8;
    // Zeros already announced by the stream but not yet handed out; they are returned without
    // reading any bits.
    std::uint32_t pending_zeros = 0;
    // Set when a counted run has been read, so that after its zeros the next call goes straight to
    // sign and magnitude.
    bool magnitude_mode = false;

    std::int16_t next(std::uint32_t n) {
        const std::uint32_t k = kp >> 3;
        if (pending_zeros > 0) {
            --pending_zeros;
            return 0;
        }
        if (!magnitude_mode) {
            if (bits.read(1) == 0) {
                // A 0 bit stands for 2^k zeros, the first of which is returned now. At the initial
                // kp of 8, k is 1, so one more zero is owed and kp rises to 12.
                pending_zeros = (1u << k) - 1;
                kp = std::min(kp + 4, 80u);
                return 0;
            }
            if (k > 0) {
                // After a 1 bit, k bits count the zeros before the next nonzero value. A run of 3
                // returns one zero now and leaves two pending; a run of 0 falls through to the
                // value itself.
                const std::uint32_t run = bits.read(k);
                if (run > 0) {
                    pending_zeros = run - 1;
                    magnitude_mode = true;
                    return 0;
                }
            }
        }
        const bool negative = bits.read(1) != 0;
        kp = kp >= 6 ? kp - 6 : 0;
        magnitude_mode = false;
        std::uint64_t magnitude = 1;
        // With a single bit the only possible magnitude is 1, so nothing is read for it.
        if (n > 1) {
            // Unary: one more for every 0 bit up to a 1 bit or the band's
            // largest value. Past the end every bit reads 0, so the value is
            // then the largest at once.
            const std::uint64_t limit = n >= 40 ? (std::uint64_t(1) << 40) : (std::uint64_t(1) << n) - 1;
            while (magnitude < limit) {
                if (bits.unread() == 0) {
                    magnitude = limit;
                    break;
                }
                const std::uint32_t zeros = bits.leading(false);
                if (zeros == 0) {
                    bits.skip(1);
                    break;
                }
                // For n = 3 the limit is 7: bits 001 give 1 + 2 = 3 and the closing 1 is consumed
                // on the next turn. Six zeros reach 7 and end the loop, with no closing bit read.
                const std::uint64_t take = std::min<std::uint64_t>(zeros, limit - magnitude);
                bits.skip(std::size_t(take));
                magnitude += take;
            }
        }
        const std::int16_t m = std::int16_t(std::min<std::uint64_t>(magnitude, 32767));
        return negative ? std::int16_t(-m) : m;
    }
};


// Every value of a band shifted left, keeping the low 16 bits.
void shift_band(std::int16_t* p, std::size_t n, std::uint32_t s) {
    // The index carries over from the vector loop to the scalar one: a band of 1023 values takes
    // 127 vectors and leaves 7 values.
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i count = _mm_cvtsi32_si128(int(s));
    for (; i + 8 <= n; i += 8) {
        __m128i* v = reinterpret_cast<__m128i*>(p + i);
        _mm_storeu_si128(v, _mm_sll_epi16(_mm_loadu_si128(v), count));
    }
#endif
    for (; i < n; ++i) p[i] = std::int16_t(std::uint16_t(p[i]) << s);
}

void inverse_transform(Plane& plane, Scratch& scratch, bool reduce_extrapolate) {
    if (reduce_extrapolate) {
        dwt::decode_plane(plane.data(), scratch.temp.data());
    } else {
        // Coarsest level first. Its 16x16 result lands at 3840, which is where the next block,
        // starting at 3072, expects its fourth quarter of 256 values.
        rfx_dwt::decode_block(plane.data() + 3840, scratch.temp.data(), 8);
        rfx_dwt::decode_block(plane.data() + 3072, scratch.temp.data(), 16);
        rfx_dwt::decode_block(plane.data(), scratch.temp.data(), 32);
    }
}

void first_pass(Tile& tile, const TileBlock& block, const Quant& bit_pos, std::size_t c, Scratch& scratch,
                const std::array<BandSpan, 10>& layout, bool reduce_extrapolate) {
    const Quant shift = bit_pos.lsub();
    tile.bit_pos[c] = bit_pos;
    Plane& plane = scratch.planes[c];
    rfx_rlgr::decode(false, block.data[c], plane);
    // Taken before the LL3 sums, shifts and difference are applied, because upgrade_pass chooses
    // its bit source by the sign of the decoded value itself.
    tile.sign[c] = plane;
    // LL3 comes as differences to the value before it.
    const BandSpan ll3 = layout[LL3];
    // Starts at the second value, as the first is absolute: 5, 2, -1 becomes 5, 7, 6.
    for (std::size_t i = ll3.first + 1; i < std::size_t(ll3.first) + ll3.count; ++i)
        plane[i] = std::int16_t(std::uint16_t(plane[i] + plane[i - 1]));
    for (std::size_t b = 0; b < 10; ++b) {
        const std::uint32_t s = shift[b];
        if (s == 0) continue;
        if (s > 15) fail(RdpError::Protocol, "Progressive shift out of range: {}", s);
        shift_band(plane.data() + layout[b].first, layout[b].count, s);
    }
    auto& coefficients = tile.coefficients[c];
    // A difference tile adds to the coefficients left by earlier blocks; otherwise they are
    // replaced.
    if (block.flags & RFX_TILE_DIFFERENCE) {
        for (std::size_t i = 0; i < kPlane; ++i)
            plane[i] = std::int16_t(std::clamp(std::int32_t(coefficients[i]) + plane[i], -32768, 32767));
    }
    // Stored before the transform, which overwrites the plane in place, so that upgrades can go on
    // refining coefficients.
    coefficients = plane;
    inverse_transform(plane, scratch, reduce_extrapolate);
}

void upgrade_pass(Tile& tile, const TileBlock& block, const Quant& bit_pos, std::size_t c, Scratch& scratch,
                  const std::array<BandSpan, 10>& layout, bool reduce_extrapolate) {
    const Quant previous = tile.bit_pos[c];
    Quant num_bits;
    for (std::size_t b = 0; b < 10; ++b) {
        // A bit position may stay or fall, never rise. Going from 6 to 4 means two more bits per
        // value in that band, and equal positions mean the band is skipped.
        if (previous[b] < bit_pos[b])
            fail(RdpError::Protocol, "Progressive quantization difference is negative: {} < {}", previous[b], bit_pos[b]);
        num_bits[b] = previous[b] - bit_pos[b];
    }
    const Quant shift = bit_pos.lsub();
    tile.bit_pos[c] = bit_pos;

    BitStream srl_bits(block.srl[c]);
    BitStream raw(block.raw[c]);
    // One reader serves all bands of the component, so its run state and pending zeros carry over
    // from one band to the next.
    Srl srl{srl_bits};
    auto& coefficients = tile.coefficients[c];
    auto& sign = tile.sign[c];
    for (std::size_t b = 0; b < 10; ++b) {
        const std::uint32_t n = num_bits[b];
        if (n == 0) continue;
        const std::uint32_t s = shift[b];
        const std::size_t end = std::size_t(layout[b].first) + layout[b].count;
        for (std::size_t i = layout[b].first; i < end; ++i) {
            // LL3 takes raw bits whatever its sign entry says, and they are added.
            if (b == LL3 || sign[i] > 0) {
                coefficients[i] = add_shifted(coefficients[i], read_raw(raw, n), s);
            } else if (sign[i] < 0) {
                // Raw bits hold a magnitude, so a negative value moves away from zero: -32 with
                // raw 3 and shift 3 becomes -56.
                coefficients[i] = add_shifted(coefficients[i], -std::int64_t(read_raw(raw, n)), s);
            } else {
                const std::int16_t v = srl.next(n);
                // A nonzero value moves this position to the raw stream for later upgrades; a zero
                // leaves it with the run-length stream.
                sign[i] = v;
                coefficients[i] = add_shifted(coefficients[i], v, s);
            }
        }
    }
    scratch.planes[c] = coefficients;
    inverse_transform(scratch.planes[c], scratch, reduce_extrapolate);
}

inline std::int32_t clamp255(std::int32_t v) { return std::clamp(v, 0, 255); }

// The colour formulas on 64-bit sums, rewritten exactly in 32-bit lanes so
// the loop vectorises: R and B share a power of two with the luma factor;
// G splits each product into its multiple of 2^21 and the remainder.
void convert(Tile& tile, const Scratch& scratch, bool bt709) {
    const std::int16_t* Y = scratch.planes[0].data();
    const std::int16_t* Cb = scratch.planes[1].data();
    const std::int16_t* Cr = scratch.planes[2].data();
    std::uint8_t* out = tile.rgba.data();
    constexpr std::int32_t low21 = (1 << 21) - 1;
    for (std::size_t i = 0; i < kPlane; ++i) {
        // Samples carry five fraction bits, so 4096 adds 128 levels: all-zero input gives mid grey
        // 128 in R, G and B.
        const std::int32_t a = std::int32_t(Y[i]) + 4096, cb = Cb[i], cr = Cr[i];
        const std::int32_t g1 = -22527 * cb, g2 = -46819 * cr;
        const std::int32_t r = (a * 16384 + 22979 * cr) >> 19;
        const std::int32_t b = (a * 8192 + 14499 * cb) >> 18;
        // The remainders are below 2^21 each, so their sum fits in 32 bits and the last shift
        // recovers the carry that the separate shifts dropped.
        const std::int32_t g = (a >> 5) + (g1 >> 21) + (g2 >> 21) + (((a & 31) * 65536 + (g1 & low21) + (g2 & low21)) >> 21);
        const std::uint32_t px = std::uint32_t(clamp255(r)) | std::uint32_t(clamp255(g)) << 8 |
                                 std::uint32_t(clamp255(b)) << 16 | 0xFF000000u;
        std::memcpy(out + 4 * i, &px, 4);  // little-endian: R, G, B, A
    }
    // Rows go in pairs because two luma rows share one 64-byte chroma row.
    for (std::size_t r = 0; r < 64; r += 2)
        nv12_convert_rows(out + r * 256, out + (r + 1) * 256, tile.luma.data() + r * 64, tile.luma.data() + (r + 1) * 64,
                          tile.chroma.data() + (r / 2) * 64, 64, bt709);
}

}  // namespace

const std::array<BandSpan, 10>& band_layout(bool reduce_extrapolate) {
    return reduce_extrapolate ? kReduceLayout : kPlainLayout;
}

void decode_tile(Tile& tile, const TileBlock& block, const RegionBlock& region, Scratch& scratch, bool bt709) {
    // All indices are checked before the first component is decoded, so a bad index leaves the
    // tile's state untouched.
    for (std::uint8_t index : block.quant_index)
        if (index >= region.quants.size())
            fail(RdpError::Protocol, "Progressive quantization index out of range: {}", index);
    if (block.quality != 255 && block.quality >= region.qualities.size())
        fail(RdpError::Protocol, "Progressive progressive-quantization index out of range: {}", block.quality);
    const bool reduce = (region.flags & RFX_DWT_REDUCE_EXTRAPOLATE) != 0;
    const auto& layout = band_layout(reduce);
    for (std::size_t c = 0; c < 3; ++c) {
        Quant bit_pos = region.quants[block.quant_index[c]];
        // Quality 255 means the base quantisation alone; other values add their per-band offsets,
        // which leaves low bits for later upgrades.
        if (block.quality != 255)
            for (std::size_t b = 0; b < 10; ++b) bit_pos[b] += region.qualities[block.quality][c][b];
        if (block.kind == TileKind::First)
            first_pass(tile, block, bit_pos, c, scratch, layout, reduce);
        else
            upgrade_pass(tile, block, bit_pos, c, scratch, layout, reduce);
    }
    convert(tile, scratch, bt709);
}

}  // namespace velmora::rdp::progressive
