// The RGB to NV12 arithmetic, shared by the RGBA conversion of Nv12Image and
// by decoders that still hold their RGB values in registers.
#pragma once

#include <cstdint>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VELMORA_NV12_SIMD 1
#endif

namespace velmora::rdp::nv12_simd {

struct Matrix {
    int yr, yg, yb, ur, ug, ub, vr, vg, vb;
};
inline constexpr Matrix kBt601{66, 129, 25, -38, -74, 112, 112, -94, -18};
inline constexpr Matrix kBt709{47, 157, 16, -26, -86, 112, 112, -102, -10};

#if defined(VELMORA_NV12_SIMD)
#define VELMORA_NV12_AVX2 __attribute__((target("avx2")))

struct Avx2Matrix {
    __m256i yr, yg, yb, ur, ug, ub, vr, vg, vb;
};

VELMORA_NV12_AVX2 inline Avx2Matrix avx2_matrix(const Matrix& m) {
    return {_mm256_set1_epi16(std::int16_t(m.yr)), _mm256_set1_epi16(std::int16_t(m.yg)),
            _mm256_set1_epi16(std::int16_t(m.yb)), _mm256_set1_epi16(std::int16_t(m.ur)),
            _mm256_set1_epi16(std::int16_t(m.ug)), _mm256_set1_epi16(std::int16_t(m.ub)),
            _mm256_set1_epi16(std::int16_t(m.vr)), _mm256_set1_epi16(std::int16_t(m.vg)),
            _mm256_set1_epi16(std::int16_t(m.vb))};
}

// Sixteen pixels whose R, G and B (0-255) are 16-bit lanes: each pixel's
// luma, U and V as 16 bits, in the lanes' order. The offsets after the shift
// are folded into the rounding constant (16 x 256 for luma, 128 x 256 for
// chroma): luma sums stay below 65536 with it, and a chroma sum (within
// +-28688) plus 32896 lies in 0-65535, so unsigned 16-bit arithmetic and a
// logical shift are exact.
VELMORA_NV12_AVX2 inline void avx2_yuv16(const Avx2Matrix& k, __m256i R, __m256i G, __m256i B, __m256i& y, __m256i& u,
                                        __m256i& v) {
    const __m256i luma_round = _mm256_set1_epi16(128 + 16 * 256),
                  chroma_round = _mm256_set1_epi16(std::int16_t(128 + 128 * 256));
    y = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(_mm256_mullo_epi16(R, k.yr), _mm256_mullo_epi16(G, k.yg)),
                                           _mm256_add_epi16(_mm256_mullo_epi16(B, k.yb), luma_round)),
                          8);
    u = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(_mm256_mullo_epi16(R, k.ur), _mm256_mullo_epi16(G, k.ug)),
                                           _mm256_add_epi16(_mm256_mullo_epi16(B, k.ub), chroma_round)),
                          8);
    v = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(_mm256_mullo_epi16(R, k.vr), _mm256_mullo_epi16(G, k.vg)),
                                           _mm256_add_epi16(_mm256_mullo_epi16(B, k.vb), chroma_round)),
                          8);
}

// The same for sixteen pixels in pixel order: stores their 16 luma bytes.
VELMORA_NV12_AVX2 inline void avx2_luma_chroma(const Avx2Matrix& k, __m256i R, __m256i G, __m256i B, std::uint8_t* yp,
                                              __m256i& u, __m256i& v) {
    __m256i y;
    avx2_yuv16(k, R, G, B, y, u, v);
    const __m256i y8 = _mm256_permute4x64_epi64(_mm256_packus_epi16(y, y), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(yp), _mm256_castsi256_si128(y8));
}

// The U and V of the same sixteen pixels on two rows into eight U, V pairs
// (16 bytes), each the mean of its 2x2 block.
VELMORA_NV12_AVX2 inline void avx2_store_chroma(__m256i u0, __m256i v0, __m256i u1, __m256i v1, std::uint8_t* c) {
    const __m256i ones = _mm256_set1_epi16(1);
    const __m256i us = _mm256_srli_epi32(_mm256_madd_epi16(_mm256_add_epi16(u0, u1), ones), 2);
    const __m256i vs = _mm256_srli_epi32(_mm256_madd_epi16(_mm256_add_epi16(v0, v1), ones), 2);
    __m256i uv = _mm256_packs_epi32(us, vs);  // per half: u x4, v x4
    uv = _mm256_packus_epi16(uv, uv);
    uv = _mm256_unpacklo_epi8(uv, _mm256_srli_si256(uv, 4));  // per half: 4 U, V pairs in the low 8 bytes
    uv = _mm256_permute4x64_epi64(uv, 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(c), _mm256_castsi256_si128(uv));
}
#endif

}  // namespace velmora::rdp::nv12_simd
