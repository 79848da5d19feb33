/*
 * Keeps an NV12 picture in step with RGBA sources and copies between such pictures. Luma has one
 * byte per pixel, and chroma has one U, V pair per 2x2 block in rows as wide as the luma rows.
 * RGBA rectangles are therefore widened to even bounds, and each block's chroma is the average of
 * its pixels. Complete row pairs go through convert_rows(), which uses AVX2, then SSE2, then plain
 * code, while edges with absent pixels take a slower loop in blit_rgba(). Both paths use the same
 * integer arithmetic.
 */
#include "protocol/rdp/gdi/nv12.hpp"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "protocol/rdp/codec/cpu_features.hpp"
#include "protocol/rdp/core/error.hpp"
#include "protocol/rdp/gdi/nv12_simd.hpp"

namespace velmora::rdp {

namespace {

using nv12_simd::kBt601;
using nv12_simd::kBt709;
using nv12_simd::Matrix;

constexpr std::uint32_t even(std::uint32_t v) { return v & ~1u; }

// Rounds up so that an odd last luma row still has chroma: 5 rows give 3.
std::size_t chroma_rows(std::uint16_t height) { return (std::size_t(height) + 1) / 2; }

#if defined(VELMORA_NV12_SIMD)
// Packing works per 128-bit half; 0xD8 puts the four quarters back in pixel order.
VELMORA_NV12_AVX2 inline __m256i avx2_channel(__m256i a, __m256i b, int shift) {
    // Shifts of 0, 8 and 16 pick R, G and B, as a pixel loaded as a little-endian 32-bit value has
    // R in its lowest byte. Masked values are at most 255, so the signed saturation in the pack
    // never alters them.
    const __m256i mask = _mm256_set1_epi32(0xFF);
    const __m256i lo = _mm256_and_si256(_mm256_srl_epi32(a, _mm_cvtsi32_si128(shift)), mask);
    const __m256i hi = _mm256_and_si256(_mm256_srl_epi32(b, _mm_cvtsi32_si128(shift)), mask);
    return _mm256_permute4x64_epi64(_mm256_packs_epi32(lo, hi), 0xD8);
}

VELMORA_NV12_AVX2 inline void avx2_row16(const nv12_simd::Avx2Matrix& k, const std::uint8_t* sp, std::uint8_t* yp,
                                         __m256i& u, __m256i& v) {
    // Sixteen pixels of four bytes fill two registers. The loads are unaligned because a rectangle
    // may start at any column.
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sp));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sp + 32));
    nv12_simd::avx2_luma_chroma(k, avx2_channel(a, b, 0), avx2_channel(a, b, 8), avx2_channel(a, b, 16), yp, u, v);
}

// Sixteen pixels at a time where the processor has AVX2; the same exact
// integer arithmetic as the SSE2 loop. Returns the pixels converted.
VELMORA_NV12_AVX2 std::size_t convert_rows_avx2(const std::uint8_t* s0, const std::uint8_t* s1, std::uint8_t* y0,
                                                std::uint8_t* y1, std::uint8_t* c, std::size_t n, const Matrix& m) {
    const nv12_simd::Avx2Matrix k = nv12_simd::avx2_matrix(m);
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m256i u0, v0, u1, v1;
        avx2_row16(k, s0 + i * 4, y0 + i, u0, v0);
        avx2_row16(k, s1 + i * 4, y1 + i, u1, v1);
        // Sixteen pixels make eight U, V pairs, again sixteen bytes, so the pixel offset i also
        // serves as the chroma offset.
        nv12_simd::avx2_store_chroma(u0, v0, u1, v1, c + i);
    }
    // Always a multiple of 16; the caller converts the remaining pixels.
    return i;
}
#endif

// Two full rows of n pixels (n even) into luma and one chroma row.
void convert_rows(const std::uint8_t* s0, const std::uint8_t* s1, std::uint8_t* y0, std::uint8_t* y1,
                  std::uint8_t* c, std::size_t n, const Matrix& m) {
    // One index runs through all stages, each taking over where the last stopped. With AVX2 and n
    // = 30, the first stage converts 16 pixels, SSE2 the next 8 and the scalar loop the last 6.
    std::size_t i = 0;
#if defined(VELMORA_NV12_SIMD)
    // Tested once; initialisation of a local static is thread-safe, which matters because surface
    // bands are converted on several threads.
    static const bool avx2 = cpu_has_avx2();
    if (avx2) i = convert_rows_avx2(s0, s1, y0, y1, c, n, m);
#endif
#if defined(__SSE2__)
    const __m128i mask = _mm_set1_epi32(0xFF);
    const __m128i yr = _mm_set1_epi16(std::int16_t(m.yr)), yg = _mm_set1_epi16(std::int16_t(m.yg)),
                  yb = _mm_set1_epi16(std::int16_t(m.yb));
    const __m128i ur = _mm_set1_epi16(std::int16_t(m.ur)), ug = _mm_set1_epi16(std::int16_t(m.ug)),
                  ub = _mm_set1_epi16(std::int16_t(m.ub));
    const __m128i vr = _mm_set1_epi16(std::int16_t(m.vr)), vg = _mm_set1_epi16(std::int16_t(m.vg)),
                  vb = _mm_set1_epi16(std::int16_t(m.vb));
    const __m128i round = _mm_set1_epi16(128), sixteen = _mm_set1_epi16(16), ones = _mm_set1_epi16(1);
    // 8 pixels of one row: luma stored, per-pixel U and V (16-bit) returned.
    auto row8 = [&](const std::uint8_t* sp, std::uint8_t* yp, __m128i& u, __m128i& v) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sp));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sp + 16));
        const __m128i R = _mm_packs_epi32(_mm_and_si128(a, mask), _mm_and_si128(b, mask));
        const __m128i G = _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(a, 8), mask), _mm_and_si128(_mm_srli_epi32(b, 8), mask));
        const __m128i B = _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(a, 16), mask), _mm_and_si128(_mm_srli_epi32(b, 16), mask));
        // Luma sums stay below 65536: unsigned 16-bit arithmetic is exact.
        __m128i y = _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(R, yr), _mm_mullo_epi16(G, yg)),
                                  _mm_add_epi16(_mm_mullo_epi16(B, yb), round));
        // The sum is unsigned, so the shift must be logical; an arithmetic one would turn bright
        // pixels negative.
        y = _mm_add_epi16(_mm_srli_epi16(y, 8), sixteen);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(yp), _mm_packus_epi16(y, y));
        // Chroma sums lie within +-28688: signed 16-bit is exact.
        u = _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(R, ur), _mm_mullo_epi16(G, ug)),
                          _mm_add_epi16(_mm_mullo_epi16(B, ub), round));
        v = _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(R, vr), _mm_mullo_epi16(G, vg)),
                          _mm_add_epi16(_mm_mullo_epi16(B, vb), round));
        // Chroma sums can be negative, so this shift is arithmetic. Adding 128, the same constant
        // as the rounding term, centres the result in byte range.
        u = _mm_add_epi16(_mm_srai_epi16(u, 8), round);
        v = _mm_add_epi16(_mm_srai_epi16(v, 8), round);
    };
    for (; i + 8 <= n; i += 8) {
        __m128i u0, v0, u1, v1;
        row8(s0 + i * 4, y0 + i, u0, v0);
        row8(s1 + i * 4, y1 + i, u1, v1);
        // Adds the two rows, then madd with ones adds horizontal neighbours, giving the sum of
        // each 2x2 block in 32 bits. Samples of 100, 101, 102 and 104 sum to 407, and the shift by
        // 2 gives 101.
        const __m128i us = _mm_srli_epi32(_mm_madd_epi16(_mm_add_epi16(u0, u1), ones), 2);
        const __m128i vs = _mm_srli_epi32(_mm_madd_epi16(_mm_add_epi16(v0, v1), ones), 2);
        // u0..u3 v0..v3 as bytes, then interleaved into U, V pairs.
        __m128i uv = _mm_packs_epi32(us, vs);
        uv = _mm_packus_epi16(uv, uv);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(c + i), _mm_unpacklo_epi8(uv, _mm_srli_si128(uv, 4)));
    }
#endif
    // Handles what the vector loops left, or everything without SSE2. It steps by whole blocks, so
    // an odd n would read and write one pixel too far.
    for (; i < n; i += 2) {
        int us = 0, vs = 0;
        for (const std::uint8_t* sp : {s0, s1}) {
            std::uint8_t* yp = sp == s0 ? y0 : y1;
            for (std::size_t j = i; j < i + 2; ++j) {
                const int R = sp[4 * j], G = sp[4 * j + 1], B = sp[4 * j + 2];
                yp[j] = std::uint8_t(((m.yr * R + m.yg * G + m.yb * B + 128) >> 8) + 16);
                // Shifting a negative sum right rounds downwards, just as the SSE2 arithmetic
                // shift does, so a pixel's result does not depend on which loop handled it.
                us += ((m.ur * R + m.ug * G + m.ub * B + 128) >> 8) + 128;
                vs += ((m.vr * R + m.vg * G + m.vb * B + 128) >> 8) + 128;
            }
        }
        c[i] = std::uint8_t(us >> 2);
        c[i + 1] = std::uint8_t(vs >> 2);
    }
}

}  // namespace

// Gives other code the same conversion without an Nv12Image. n must be even, and chroma receives n
// bytes.
void nv12_convert_rows(const std::uint8_t* row0, const std::uint8_t* row1, std::uint8_t* luma0, std::uint8_t* luma1,
                       std::uint8_t* chroma, std::size_t n, bool bt709) {
    convert_rows(row0, row1, luma0, luma1, chroma, n, bt709 ? kBt709 : kBt601);
}

// The picture starts black: luma 16 and neutral chroma 128. A chroma row takes w bytes, being w/2
// pairs of two.
Nv12Image::Nv12Image(std::uint16_t w, std::uint16_t h)
    : luma(std::size_t(w) * h, 16), chroma(std::size_t(w) * chroma_rows(h), 128), width(w), height(h) {}

// Converts a rectangle whose top left corner lies at (source_x, source_y) in the source. Pixels
// just outside it may be rewritten, because chroma can only be computed for whole blocks.
void Nv12Image::blit_rgba(const Rect& rect, ByteView rgba, std::size_t stride, std::uint16_t source_x,
                          std::uint16_t source_y) {
    if (rect.left >= rect.right || rect.top >= rect.bottom || width == 0 || height == 0) return;
    const Matrix& m = bt709() ? kBt709 : kBt601;
    // Left and top round down to even and right and bottom round up, then all are clipped to the
    // picture. Columns 3 to 7 become 2 to 8, or 2 to 7 in a picture 7 wide.
    const std::uint32_t c0 = std::min<std::uint32_t>(width, even(rect.left));
    const std::uint32_t c1 = std::min<std::uint32_t>(width, even(std::min<std::uint32_t>(rect.right + 1u, 65535)));
    const std::uint32_t r0 = std::min<std::uint32_t>(height, even(rect.top));
    const std::uint32_t r1 = std::min<std::uint32_t>(height, even(std::min<std::uint32_t>(rect.bottom + 1u, 65535)));
    if (c0 >= c1 || r0 >= r1) return;

    // Source column of picture column c; the widened column before a source
    // starting at 0 repeats the edge pixel rather than reading before it.
    auto src_col = [&](std::uint32_t c) -> std::size_t {
        long v = long(source_x) + long(c) - long(rect.left);
        return v < 0 ? source_x : std::size_t(v);
    };
    // Same rule for rows: when the widened row lies above the source's first row, that first row
    // is repeated.
    auto src_row = [&](std::uint32_t r) -> std::size_t {
        long v = long(source_y) + long(r) - long(rect.top);
        return v < 0 ? source_y : std::size_t(v);
    };

    const std::size_t first_col = src_col(c0);
    for (std::uint32_t r = r0; r < r1; r += 2) {
        const std::uint8_t* rows[2] = {nullptr, nullptr};
        std::size_t limit[2] = {0, 0};  // pixels readable from the row's start
        for (int k = 0; k < 2; ++k) {
            // A row beyond the picture or the source stays null, and the loops below leave it out
            // instead of reading past the buffer.
            if (r + k >= r1) continue;
            std::size_t off = src_row(r + k) * stride;
            if (off >= rgba.size()) continue;
            rows[k] = rgba.data() + off;
            limit[k] = (rgba.size() - off) / 4;
        }
        // The second pointer is null when an odd height ends the picture on a single row. rows[1]
        // is null then too, so it is never dereferenced.
        std::uint8_t* yrow[2] = {luma.data() + std::size_t(r) * width,
                                 r + 1 < r1 ? luma.data() + std::size_t(r + 1) * width : nullptr};
        const std::size_t cpos = std::size_t(r / 2) * width;
        const std::size_t n = c1 - c0;
        // Whole blocks with every source pixel present: straight loops the
        // compiler can vectorise.
        if (rows[0] && rows[1] && n % 2 == 0 && src_col(c0 + 1) == first_col + 1 &&
            first_col + n <= std::min(limit[0], limit[1]) && cpos + c1 <= chroma.size()) {
            // The column test above rejects a repeated edge. With source_x = 0 and left = 3,
            // columns 2 and 3 both read source column 0, which a straight run cannot express.
            convert_rows(rows[0] + first_col * 4, rows[1] + first_col * 4, yrow[0] + c0, yrow[1] + c0,
                         chroma.data() + cpos + c0, n, m);
            continue;
        }
        for (std::uint32_t c = c0; c < c1; c += 2) {
            // Chroma is averaged over the pixels actually found, one to four. Three U samples of
            // 100, 101 and 104 give 305 / 3 = 101. A block with none keeps its old chroma.
            int count = 0, usum = 0, vsum = 0;
            for (std::uint32_t k = 0; k < 2; ++k) {
                if (!rows[k]) continue;
                for (std::uint32_t j = 0; j < 2; ++j) {
                    std::uint32_t col = c + j;
                    if (col >= c1) break;
                    std::size_t sc = (c == c0 && j == 0) ? first_col : src_col(col);
                    // Only the absent pixel is skipped; its luma stays as it was and the rest of
                    // the block still counts.
                    if (sc >= limit[k]) continue;
                    const std::uint8_t* p = rows[k] + sc * 4;
                    const int R = p[0], G = p[1], B = p[2];
                    yrow[k][col] = std::uint8_t(((m.yr * R + m.yg * G + m.yb * B + 128) >> 8) + 16);
                    usum += ((m.ur * R + m.ug * G + m.ub * B + 128) >> 8) + 128;
                    vsum += ((m.vr * R + m.vg * G + m.vb * B + 128) >> 8) + 128;
                    ++count;
                }
            }
            // An odd last column has no whole pair within its chroma row.
            if (count > 0 && c + 1 < width && cpos + c + 1 < chroma.size()) {
                chroma[cpos + c] = std::uint8_t(usum / count);
                chroma[cpos + c + 1] = std::uint8_t(vsum / count);
            }
        }
    }
}

// Copies the part of an s by s tile at (x, y) that lies inside both the rectangle and the picture.
// Both tile planes use s bytes per row, with chroma as U, V pairs.
void Nv12Image::blit_tile(std::uint16_t x, std::uint16_t y, const Rect& rect, ByteView tile_luma,
                          ByteView tile_chroma, std::size_t s) {
    if (rect.left >= rect.right || rect.top >= rect.bottom) return;
    const std::size_t col0 = std::max<std::size_t>(rect.left, x);
    const std::size_t col1 = std::min({std::size_t(x) + s, std::size_t(width), std::size_t(rect.right)});
    const std::size_t row0 = std::max<std::size_t>(rect.top, y);
    const std::size_t row1 = std::min({std::size_t(y) + s, std::size_t(height), std::size_t(rect.bottom)});
    if (col0 >= col1 || row0 >= row1) return;
    const std::size_t n = col1 - col0;
    for (std::size_t row = row0; row < row1; ++row) {
        // Offset within the tile: for a 64-wide tile at x = 64, picture column 70 in the tile's
        // third row is byte 2 * 64 + 6 = 134.
        std::size_t so = (row - y) * s + (col0 - x);
        std::size_t d = row * width + col0;
        // A row that would overrun either plane is skipped, so a short tile buffer yields fewer
        // rows rather than a bad read.
        if (so + n > tile_luma.size() || d + n > luma.size()) continue;
        std::memcpy(luma.data() + d, tile_luma.data() + so, n);
    }
    // With an odd origin the tile's 2x2 blocks do not line up with the picture's, so its chroma
    // cannot be copied pair for pair.
    if ((x & 1) || (y & 1)) return;
    // Starting columns round down to a U byte. As x and y are even here, the rounded values cannot
    // fall below them, and the offsets into the tile stay non-negative.
    const std::size_t ec0 = even(std::uint32_t(col0)), ec1 = even(std::uint32_t(col1));
    const std::size_t er0 = even(std::uint32_t(row0));
    if (ec1 <= ec0) return;
    // Rows 5 to 10 start from even row 4 and give three chroma rows, numbers 2 to 4 of the
    // picture.
    const std::size_t cn = ec1 - ec0, crows = (row1 - er0) / 2;
    for (std::size_t j = 0; j < crows; ++j) {
        std::size_t so = ((er0 - y) / 2 + j) * s + (ec0 - x);
        std::size_t d = (row0 / 2 + j) * width + ec0;
        if (so + cn > tile_chroma.size() || d + cn > chroma.size()) continue;
        std::memcpy(chroma.data() + d, tile_chroma.data() + so, cn);
    }
}

// Copies ready-made planes with no colour conversion. The rectangle is in this picture and (sx,
// sy) is its corner in o; the areas must not overlap in memory, as memcpy is used.
void Nv12Image::blit_from(const Nv12Image& o, const Rect& rect, std::uint16_t sx, std::uint16_t sy) {
    if (rect.left >= rect.right || rect.top >= rect.bottom) return;
    if (rect.left >= width || sx >= o.width) return;
    const std::size_t rw = rect.width(), rh = rect.height();
    // Clips to what remains in both pictures, so neither a wide rectangle nor a narrow source runs
    // into the next row.
    const std::size_t count = std::min({std::size_t(width - rect.left), rw, std::size_t(o.width - sx)});
    for (std::size_t i = 0; i < rh && rect.top + i < height && sy + i < o.height; ++i)
        std::memcpy(luma.data() + (rect.top + i) * width + rect.left, o.luma.data() + (sy + i) * o.width + sx, count);

    // An odd top adds the chroma row it shares with the line above. Four rows from row 5 touch
    // chroma rows 2, 3 and 4: (4 + 1 + 1) / 2 = 3.
    const std::size_t crows = (rh + (rect.top & 1) + 1) / 2;
    // Both sides start on an even byte, otherwise U and V would change places.
    const std::size_t el = even(rect.left), es = even(sx);
    // Four columns from column 3 cover bytes 2 to 7: 1 + 4 + 1 = 6. The outer rounding keeps whole
    // pairs after clipping to either width.
    const std::size_t bytes =
        even(std::uint32_t(std::min({std::size_t(even(std::uint32_t((rect.left & 1) + rw + 1))), width - el,
                                     o.width - es})));
    if (bytes == 0) return;
    for (std::size_t j = 0; j < crows; ++j) {
        const std::size_t dr = rect.top / 2 + j, sr = sy / 2 + j;
        if (2 * dr + 1 >= height || 2 * sr + 1 >= o.height) break;
        const std::size_t d = dr * width + el, so = sr * o.width + es;
        if (d + bytes > chroma.size() || so + bytes > o.chroma.size()) break;
        std::memcpy(chroma.data() + d, o.chroma.data() + so, bytes);
    }
}

// Returns a copy whose sides are multiples of a, with the added area filled by repeating the edge
// so that no hard border appears there.
Nv12Image Nv12Image::copy_planes_aligned(std::uint16_t a) const {
    if (a == 0) fail(RdpError::Protocol, "NV12 alignment is zero");
    // With a = 16, 1366x768 becomes 1376x768. The sums use size_t so that they cannot wrap before
    // the range test, which is needed because the new picture takes 16-bit sides.
    const std::size_t aw = (std::size_t(width) + a - 1) / a * a, ah = (std::size_t(height) + a - 1) / a * a;
    if (aw > 65535 || ah > 65535) fail(RdpError::Protocol, "aligned NV12 size out of range: {}x{}", aw, ah);
    if (aw == width && ah == height) return *this;
    Nv12Image out{std::uint16_t(aw), std::uint16_t(ah)};
    // An empty picture has no edge pixel to repeat, and d[width - 1] below would read outside the
    // row.
    if (width == 0 || height == 0) return out;
    for (std::size_t r = 0; r < height; ++r) {
        std::uint8_t* d = out.luma.data() + r * aw;
        std::memcpy(d, luma.data() + r * width, width);
        // Extends the row with its last luma value up to the aligned width.
        std::memset(d + width, d[width - 1], aw - width);
    }
    // Copies the last finished row of the output, not of the source, so the corner gets the
    // right-hand padding as well. It must therefore run after the loop above.
    for (std::size_t r = height; r < ah; ++r)
        std::memcpy(out.luma.data() + r * aw, out.luma.data() + (height - 1) * aw, aw);
    const std::size_t crows = chroma_rows(height), acrows = (ah + 1) / 2;
    for (std::size_t r = 0; r < crows; ++r) {
        std::uint8_t* d = out.chroma.data() + r * aw;
        std::memcpy(d, chroma.data() + r * width, width);
        // Chroma is extended by whole U, V pairs, so a single repeated byte would not do. Going
        // from 1366 to 1376 adds five pairs at bytes 1366 to 1375.
        if (aw > std::size_t(width) + 1 && width >= 2) {
            const std::uint8_t u = d[width - 2], v = d[width - 1];
            for (std::size_t o = width; o + 1 < aw; o += 2) {
                d[o] = u;
                d[o + 1] = v;
            }
        }
    }
    // From 1080 to 1088 rows, chroma grows from 540 to 544, and the four new rows repeat row 539
    // with its padding.
    for (std::size_t r = crows; r < acrows; ++r)
        std::memcpy(out.chroma.data() + r * aw, out.chroma.data() + (crows - 1) * aw, aw);
    return out;
}

}  // namespace velmora::rdp
