/*
 * Rebuilds a 64x64 coefficient plane in place from its wavelet sub-bands. Each level first widens
 * rows into the temporary plane, then lifts columns from there back over the block. The output of
 * level 3 lands exactly where level 2 reads its LL sub-array (3007 + 2*17*16 + 16*16 = 3807), and
 * that of level 2 where level 1 reads its own, so the levels must run 3, 2, 1 and nothing is
 * copied between them.
 */
#include "protocol/rdp/codec/progressive/dwt.hpp"

#include <algorithm>

namespace velmora::rdp::progressive::dwt {
namespace {

// Not interchangeable with a right shift: -3 gives -1 here, while -3 >> 1 gives -2.
inline std::int32_t half(std::int32_t a) { return a / 2; }  // toward zero
inline std::int16_t sat(std::int32_t a) { return std::int16_t(std::clamp(a, -32768, 32767)); }

}  // namespace

void idwt_x(const std::int16_t* low, std::size_t ls, const std::int16_t* high, std::size_t hs, std::int16_t* dst,
            std::size_t nL, std::size_t nH, std::size_t rows) {
    const std::size_t w = nL + nH;
    // Holds for level 1 alone (33 lows, 31 highs); levels 2 and 3 have 17/16 and 9/8.
    const bool extra = nL == nH + 2;
    // Even outputs depend only on the inputs, odd ones on their even
    // neighbours: two plain loops per row, then interleaved.
    std::int16_t even[34], odd[32];
    for (std::size_t r = 0; r < rows; ++r) {
        const std::int16_t* L = low + r * ls;
        const std::int16_t* H = high + r * hs;
        std::int16_t* X = dst + r * w;
        even[0] = sat(std::int32_t(L[0]) - H[0]);
        for (std::size_t k = 1; k < nH; ++k) even[k] = sat(std::int32_t(L[k]) - half(std::int32_t(H[k - 1]) + H[k]));
        // The last high value has no right neighbour. Without an extra low it is mirrored, and
        // half(h + h) is h; with one, the missing neighbour counts as zero.
        even[nH] = extra ? sat(std::int32_t(L[nH]) - half(H[nH - 1])) : sat(std::int32_t(L[nH]) - H[nH - 1]);
        for (std::size_t k = 0; k < nH; ++k) odd[k] = sat(2 * std::int32_t(H[k]) + half(std::int32_t(even[k]) + even[k + 1]));
        for (std::size_t k = 0; k < nH; ++k) {
            X[2 * k] = even[k];
            X[2 * k + 1] = odd[k];
        }
        X[2 * nH] = even[nH];
        // The mean of two 16-bit values stays in range, so it needs no clamp.
        if (extra) X[2 * nH + 1] = std::int16_t(half(std::int32_t(even[nH]) + L[nH + 1]));
    }
}

void decode_block(std::int16_t* block, std::int16_t* temp, int level) {
    const std::size_t nL = low_count(level), nH = high_count(level), w = nL + nH;
    const bool extra = nL == nH + 2;
    const std::int16_t* hl = block;
    const std::int16_t* lh = block + nL * nH;
    const std::int16_t* hh = block + 2 * nL * nH;
    const std::int16_t* ll = hh + nH * nH;
    std::int16_t* Lrows = temp;
    std::int16_t* Hrows = temp + nL * w;
    // Both passes must finish before the vertical one, which overwrites the sub-arrays they read.
    // Together they fill (nL + nH) * w = w * w values of temp, all 4096 at level 1.
    idwt_x(ll, nL, hl, nH, Lrows, nL, nH, nL);
    idwt_x(lh, nL, hh, nH, Hrows, nL, nH, nH);

    // Vertical pass a whole output row at a time, so the inner loops run
    // along the columns.
    std::int16_t* out = block;
    auto row = [&](std::size_t i) { return out + i * w; };
    auto L = [&](std::size_t i) { return Lrows + i * w; };
    auto H = [&](std::size_t i) { return Hrows + i * w; };
    {
        std::int16_t* x0 = row(0);
        const std::int16_t *l0 = L(0), *h0 = H(0);
        for (std::size_t c = 0; c < w; ++c) x0[c] = sat(std::int32_t(l0[c]) - h0[c]);
    }
    // Even row 2k + 2 comes before odd row 2k + 1, which averages it with row 2k from the previous
    // round.
    for (std::size_t k = 0; k + 1 < nH; ++k) {
        std::int16_t* even = row(2 * k + 2);
        std::int16_t* odd = row(2 * k + 1);
        const std::int16_t* before = row(2 * k);
        const std::int16_t *l = L(k + 1), *h0 = H(k), *h1 = H(k + 1);
        for (std::size_t c = 0; c < w; ++c) even[c] = sat(std::int32_t(l[c]) - half(std::int32_t(h0[c]) + h1[c]));
        for (std::size_t c = 0; c < w; ++c)
            odd[c] = sat(2 * std::int32_t(h0[c]) + half(std::int32_t(before[c]) + even[c]));
    }
    {
        std::int16_t* last = row(2 * nH);
        std::int16_t* odd = row(2 * nH - 1);
        const std::int16_t* before = row(2 * nH - 2);
        const std::int16_t *l = L(nH), *h = H(nH - 1);
        if (extra)
            for (std::size_t c = 0; c < w; ++c) last[c] = sat(std::int32_t(l[c]) - half(h[c]));
        else
            for (std::size_t c = 0; c < w; ++c) last[c] = sat(std::int32_t(l[c]) - h[c]);
        for (std::size_t c = 0; c < w; ++c) odd[c] = sat(2 * std::int32_t(h[c]) + half(std::int32_t(before[c]) + last[c]));
        if (extra) {
            std::int16_t* end = row(2 * nH + 1);
            const std::int16_t* l2 = L(nH + 1);
            for (std::size_t c = 0; c < w; ++c) end[c] = std::int16_t(half(std::int32_t(last[c]) + l2[c]));
        }
    }
}

void decode_plane(std::int16_t* plane, std::int16_t* temp) {
    decode_block(plane + block_start(3), temp, 3);
    decode_block(plane + block_start(2), temp, 2);
    decode_block(plane + block_start(1), temp, 1);
}

}  // namespace velmora::rdp::progressive::dwt
