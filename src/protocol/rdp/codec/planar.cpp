#include "protocol/rdp/codec/planar.hpp"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "protocol/rdp/codec/cpu_features.hpp"
#include "protocol/rdp/codec/color.hpp"
#include "protocol/rdp/core/error.hpp"

namespace velmora::rdp::planar {
namespace {

constexpr std::uint8_t kSubsampling = 0x08;
constexpr std::uint8_t kRle = 0x10;
constexpr std::uint8_t kNoAlpha = 0x20;

std::uint8_t clamp255(int v) { return std::uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

}  // namespace

namespace {

// 16 bytes at a time through the compiler's vector types (SSE2 or NEON).
using V16 = std::uint8_t __attribute__((vector_size(16)));

inline V16 load16(const std::uint8_t* p) {
    V16 v;
    std::memcpy(&v, p, 16);
    return v;
}
inline void store16(std::uint8_t* p, V16 v) { std::memcpy(p, &v, 16); }
inline V16 splat16(std::uint8_t b) { return V16{} + b; }
inline V16 zigzag16(V16 d) { return (d >> 1) ^ (V16{} - (d & 1)); }

constexpr std::size_t round16(std::size_t n) { return (n + 15) & ~std::size_t(15); }

// The row sums run 32 bytes at a time: one AVX2 operation where the row pass
// has its AVX2 copy, two SSE2 ones elsewhere.
// (Only as locals: passed or returned by value they would change the ABI of
// functions built without AVX.)
using V32 = std::uint8_t __attribute__((vector_size(32)));

constexpr std::size_t round32(std::size_t n) { return (n + 31) & ~std::size_t(31); }

// Bytes the symbol buffer needs past the plane: a segment's stores reach at
// most 63 bytes past its start.
constexpr std::size_t kSlack = 64;

// One segment of decode_symbols. Fifteen raw bytes (most segments of busy
// content) and no raw bytes (flat content) take their own copies of the code,
// so that the next control byte's address follows from a predicted branch
// rather than from this byte's value.
enum class Raw { Fifteen, None, Any };

// kChecked: fewer than 16 bytes may follow the control byte.
template <Raw kRaw, bool kChecked>
[[gnu::always_inline]] inline void segment(std::uint8_t control, const std::uint8_t*& p, const std::uint8_t* end,
                                           std::uint8_t*& o, std::size_t& rem, std::uint8_t& last, std::uint8_t* tail,
                                           std::size_t width) {
    const std::size_t low = control & 0x0F, high = control >> 4;
    constexpr bool kFifteenRaw = kRaw == Raw::Fifteen;
    const bool long_run = !kFifteenRaw && low - 1 < 2;  // run nibble 1 or 2: 16 or 32 plus the high nibble
    const std::size_t raw = kFifteenRaw ? 15 : kRaw == Raw::None || long_run ? 0 : high;
    const std::size_t run = long_run ? 16 * low + high : low;
    const std::size_t n = raw + run;
    if (n > rem) fail(RdpError::Protocol, "planar RLE scanline overflow");
    const std::uint8_t* src = p;
    if (kChecked && std::size_t(end - p) < 16) {
        if (std::size_t(end - p) < raw) fail(RdpError::Underrun, "planar RLE data exhausted");
        std::memcpy(tail + 1, p, raw);
        src = tail + 1;
    }
    if (kRaw != Raw::None) store16(o, load16(src));
    if (kFifteenRaw) {
        last = src[14];
    } else {
        const std::uint8_t before = rem == width ? 0 : last;
        last = raw ? src[raw - 1] : before;
    }
    const V16 v = splat16(last);
    store16(o + raw, v);
    if (!kFifteenRaw) {  // there the run nibble is at most 15
        store16(o + raw + 16, v);
        store16(o + raw + 32, v);
    }
    p += raw;
    o += n;
    rem -= n;
    rem = rem ? rem : width;
}

template <bool kChecked>
[[gnu::always_inline]] inline void next_segment(const std::uint8_t*& p, const std::uint8_t* end, std::uint8_t*& o,
                                                std::size_t& rem, std::uint8_t& last, std::uint8_t* tail,
                                                std::size_t width) {
    const std::uint8_t control = *p++;
    const unsigned low = control & 0x0F;
    if (low - 1u < 2 || control < 0x10)
        segment<Raw::None, kChecked>(control, p, end, o, rem, last, tail, width);
    else if (control >= 0xF0)
        segment<Raw::Fifteen, kChecked>(control, p, end, o, rem, last, tail, width);
    else
        segment<Raw::Any, kChecked>(control, p, end, o, rem, last, tail, width);
}

// First pass: the plane's symbols (raw bytes, each run repeating the symbol
// before it, 0 at a scanline's start) into `sym`, scanlines `width` apart, in
// one loop over the segments with no branch on where a scanline ends. Each
// segment is one 16-byte store for its raw bytes and three for its run (at
// most 47); what lands past the segment is overwritten by the next one or
// falls in the slack. While 16 bytes follow every control byte the source
// needs no checks.
[[gnu::always_inline]] inline const std::uint8_t* decode_symbols_body(const std::uint8_t* p, const std::uint8_t* end,
                                                                      std::size_t width, std::size_t height,
                                                                      std::uint8_t* sym) {
    std::uint8_t* o = sym;
    std::uint8_t* const o_end = sym + width * height;
    std::size_t rem = width;  // symbols left in the scanline
    std::uint8_t last = 0;
    std::uint8_t tail[17] = {};
    const std::uint8_t* const unchecked_end = end - p > 16 ? end - 16 : p;
    while (o < o_end && p < unchecked_end) next_segment<false>(p, end, o, rem, last, tail, width);
    while (o < o_end) {
        if (p >= end) fail(RdpError::Underrun, "planar RLE data exhausted");
        next_segment<true>(p, end, o, rem, last, tail, width);
    }
    return p;
}

#if defined(__x86_64__) && defined(__GNUC__)
const bool has_avx2 = cpu_has_avx2();
// With AVX2 a run's byte is broadcast in one instruction rather than four.
[[gnu::target("avx2")]] const std::uint8_t* decode_symbols_avx2(const std::uint8_t* p, const std::uint8_t* end,
                                                                std::size_t width, std::size_t height,
                                                                std::uint8_t* sym) {
    return decode_symbols_body(p, end, width, height, sym);
}
#endif

const std::uint8_t* decode_symbols(const std::uint8_t* p, const std::uint8_t* end, std::size_t width,
                                   std::size_t height, std::uint8_t* sym) {
#if defined(__x86_64__) && defined(__GNUC__)
    if (has_avx2) return decode_symbols_avx2(p, end, width, height, sym);
#endif
    return decode_symbols_body(p, end, width, height, sym);
}

// Decodes a plane into rows `stride` apart (stride a multiple of 16). The
// symbols go to `sym` first (width * height + kSlack bytes); the rows are then
// summed in whole 16-byte blocks, each row read back through the same blocks
// that wrote it.
std::size_t decode_plane(ByteView data, std::size_t width, std::size_t height, std::uint8_t* plane,
                         std::size_t stride, std::uint8_t* sym) {
    if (width == 0 || height == 0) return 0;
    const std::uint8_t* const begin = data.data();
    const std::uint8_t* const p = decode_symbols(begin, begin + data.size(), width, height, sym);
    const std::size_t blocks = round16(width);
    for (std::size_t i = 0; i < blocks; i += 16) store16(plane + i, load16(sym + i));
    for (std::size_t y = 1; y < height; ++y) {
        std::uint8_t* row = plane + y * stride;
        const std::uint8_t* above = row - stride;
        const std::uint8_t* s = sym + y * width;
        for (std::size_t i = 0; i < blocks; i += 16) store16(row + i, load16(above + i) + zigzag16(load16(s + i)));
    }
    return std::size_t(p - begin);
}

constexpr std::size_t sym_size(std::size_t width, std::size_t height) { return width * height + kSlack; }

// Row y of a plane from row y - 1 (or from nothing for row 0) and the row's
// symbols, in whole 32-byte blocks (rows round32(width) long; symbol reads
// past the plane stay in its slack): the bitmap decoder keeps one such row
// per plane and brings it down as the pixel pass reaches each row.
[[gnu::always_inline]] inline void next_row(std::uint8_t* row, const std::uint8_t* sym, std::size_t width,
                                            std::size_t y) {
    const std::size_t blocks = round32(width);
    const std::uint8_t* s = sym + y * width;
    if (y == 0) {
        std::memcpy(row, s, blocks);
        return;
    }
    for (std::size_t i = 0; i < blocks; i += 32) {
        V32 above, delta;
        std::memcpy(&above, row + i, 32);
        std::memcpy(&delta, s + i, 32);
        above += (delta >> 1) ^ (V32{} - (delta & 1));  // zig-zag decoded
        std::memcpy(row + i, &above, 32);
    }
}

// Level 0: planes are R, G, B; alpha 255 where there is none.
[[gnu::always_inline]] inline void rgb_row(std::uint8_t* o, const std::uint8_t* c1, const std::uint8_t* c2, const std::uint8_t* c3,
             const std::uint8_t* alpha, std::size_t w) {
    std::size_t i = 0;
#if defined(__SSE2__)
    // Four planes interleaved 16 pixels at a time.
    for (; i + 16 <= w; i += 16) {
        auto ld = [](const std::uint8_t* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); };
        const __m128i r = ld(c1 + i), g = ld(c2 + i), b = ld(c3 + i);
        const __m128i al = alpha ? ld(alpha + i) : _mm_set1_epi8(char(0xFF));
        const __m128i rg_lo = _mm_unpacklo_epi8(r, g), rg_hi = _mm_unpackhi_epi8(r, g);
        const __m128i ba_lo = _mm_unpacklo_epi8(b, al), ba_hi = _mm_unpackhi_epi8(b, al);
        __m128i* dst = reinterpret_cast<__m128i*>(o + 4 * i);
        _mm_storeu_si128(dst, _mm_unpacklo_epi16(rg_lo, ba_lo));
        _mm_storeu_si128(dst + 1, _mm_unpackhi_epi16(rg_lo, ba_lo));
        _mm_storeu_si128(dst + 2, _mm_unpacklo_epi16(rg_hi, ba_hi));
        _mm_storeu_si128(dst + 3, _mm_unpackhi_epi16(rg_hi, ba_hi));
    }
#endif
    for (; i < w; ++i) {
        const std::uint32_t v = color::pack_rgba(c1[i], c2[i], c3[i], alpha ? alpha[i] : std::uint8_t(255));
        std::memcpy(o + 4 * i, &v, 4);
    }
}

[[gnu::always_inline]] inline void ycocg_row(std::uint8_t* o, const std::uint8_t* c1, const std::uint8_t* c2, const std::uint8_t* c3,
               const std::uint8_t* alpha, std::size_t w, int shift) {
    for (std::size_t i = 0; i < w; ++i) {
        const int y = c1[i];
        const int co = std::int8_t(std::uint8_t(c2[i] << shift));
        const int cg = std::int8_t(std::uint8_t(c3[i] << shift));
        const std::uint32_t v = color::pack_rgba(clamp255(y + co - cg), clamp255(y + cg), clamp255(y - co - cg),
                                                 alpha ? alpha[i] : std::uint8_t(255));
        std::memcpy(o + 4 * i, &v, 4);
    }
}

// Nearest-neighbour widening of a subsampled chroma row.
[[gnu::always_inline]] inline void widen_row(std::uint8_t* o, const std::uint8_t* s, std::size_t w) {
    for (std::size_t x = 0; x < w; ++x) o[x] = s[x / 2];
}

}  // namespace

std::size_t decompress_plane_rle(ByteView data, std::size_t width, std::size_t height, std::uint8_t* plane) {
    if (width == 0) return 0;
    const std::size_t stride = round16(width);
    Bytes scratch(stride * height + sym_size(width, height));
    const std::size_t used = decode_plane(data, width, height, scratch.data(), stride, scratch.data() + stride * height);
    for (std::size_t y = 0; y < height; ++y) std::memcpy(plane + y * width, scratch.data() + y * stride, width);
    return used;
}

namespace {

// The pixel pass: each row's planes (summed first where they are RLE) into
// RGBA. It has an AVX2 copy, chosen at run time.
struct RowPass {
    const std::uint8_t* const* planes;
    const std::size_t* strides;
    const std::uint8_t* const* syms;
    std::uint8_t* const* rows;  // all null for raw planes
    std::uint8_t* wide;         // 2 * w bytes for widened chroma
    std::uint8_t* out;
    std::size_t w, cw, h;
    int level;
    bool subsampled, take_alpha;
};

[[gnu::always_inline]] inline void row_pass_body(const RowPass& r) {
    const std::size_t w = r.w;
    std::uint8_t* wide_co = r.wide;
    std::uint8_t* wide_cg = r.subsampled ? r.wide + w : nullptr;  // no scratch is kept otherwise
    for (std::size_t y = 0; y < r.h; ++y) {
        if (r.rows[0]) {
            if (r.take_alpha) next_row(r.rows[3], r.syms[3], w, y);
            next_row(r.rows[0], r.syms[0], w, y);
            if (!r.subsampled || y % 2 == 0) {
                next_row(r.rows[1], r.syms[1], r.cw, r.subsampled ? y / 2 : y);
                next_row(r.rows[2], r.syms[2], r.cw, r.subsampled ? y / 2 : y);
            }
        }
        std::uint8_t* o = r.out + 4 * w * y;
        const std::uint8_t* c1 = r.planes[0] + y * r.strides[0];
        const std::uint8_t* alpha = r.take_alpha ? r.planes[3] + y * r.strides[3] : nullptr;
        const std::size_t cy = r.subsampled ? y / 2 : y;
        const std::uint8_t* c2 = r.planes[1] + cy * r.strides[1];
        const std::uint8_t* c3 = r.planes[2] + cy * r.strides[2];
        if (r.subsampled) {
            if (y % 2 == 0) {
                widen_row(wide_co, c2, w);
                widen_row(wide_cg, c3, w);
            }
            c2 = wide_co;
            c3 = wide_cg;
        }
        if (r.level == 0)
            rgb_row(o, c1, c2, c3, alpha, w);
        else
            ycocg_row(o, c1, c2, c3, alpha, w, r.level - 1);
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
// Row y of an RLE plane at 32-byte block i: summed onto the row above (kept in
// `row`) and returned for the interleave.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i sum_block(std::uint8_t* row, const std::uint8_t* sym,
                                                                     std::size_t y, std::size_t i) {
    V32 v;
    std::memcpy(&v, sym + i, 32);
    if (y != 0) {
        V32 above;
        std::memcpy(&above, row + i, 32);
        v = above + ((v >> 1) ^ (V32{} - (v & 1)));  // zig-zag decoded
    }
    std::memcpy(row + i, &v, 32);
    return __m256i(v);
}

// 32 pixels of four planes interleaved into RGBA at o.
[[gnu::target("avx2"), gnu::always_inline]] inline void store_rgba32(std::uint8_t* o, __m256i red, __m256i green,
                                                                     __m256i blue, __m256i al) {
    // Within 128-bit lanes: pixels 0-3, 4-7, 8-11, 12-15 of each lane.
    const __m256i rg_lo = _mm256_unpacklo_epi8(red, green), rg_hi = _mm256_unpackhi_epi8(red, green);
    const __m256i ba_lo = _mm256_unpacklo_epi8(blue, al), ba_hi = _mm256_unpackhi_epi8(blue, al);
    const __m256i p0 = _mm256_unpacklo_epi16(rg_lo, ba_lo), p1 = _mm256_unpackhi_epi16(rg_lo, ba_lo);
    const __m256i p2 = _mm256_unpacklo_epi16(rg_hi, ba_hi), p3 = _mm256_unpackhi_epi16(rg_hi, ba_hi);
    __m256i* dst = reinterpret_cast<__m256i*>(o);
    _mm256_storeu_si256(dst, _mm256_permute2x128_si256(p0, p1, 0x20));
    _mm256_storeu_si256(dst + 1, _mm256_permute2x128_si256(p2, p3, 0x20));
    _mm256_storeu_si256(dst + 2, _mm256_permute2x128_si256(p0, p1, 0x31));
    _mm256_storeu_si256(dst + 3, _mm256_permute2x128_si256(p2, p3, 0x31));
}

[[gnu::target("avx2"), gnu::always_inline]] inline V32 load32(const std::uint8_t* p) {
    V32 v;
    std::memcpy(&v, p, 32);
    return v;
}

[[gnu::target("avx2"), gnu::always_inline]] inline V32 zigzag32(V32 d) { return (d >> 1) ^ (V32{} - (d & 1)); }

// RLE planes at level 0 without subsampling (screen content). Whole 32-pixel
// columns go down the bitmap with each plane's running sum in a register and
// are interleaved into RGBA from there; the last columns of a width that is
// not a multiple of 32 go row by row through the kept rows.
template <bool kAlpha>
[[gnu::target("avx2")]] void rgb_rle_rows_avx2(const RowPass& r) {
    const std::size_t w = r.w, h = r.h, whole = w / 32 * 32;
    const std::uint8_t* const s0 = r.syms[0];
    const std::uint8_t* const s1 = r.syms[1];
    const std::uint8_t* const s2 = r.syms[2];
    const std::uint8_t* const s3 = r.syms[3];
    std::uint8_t* const out = r.out;
    const V32 opaque = V32{} + 0xFF;
    for (std::size_t i = 0; i < whole; i += 32) {
        V32 red = load32(s0 + i), green = load32(s1 + i), blue = load32(s2 + i);
        V32 al = kAlpha ? load32(s3 + i) : opaque;
        for (std::size_t y = 0;;) {
            store_rgba32(out + 4 * (y * w + i), __m256i(red), __m256i(green), __m256i(blue), __m256i(al));
            if (++y == h) break;
            const std::size_t at = y * w + i;
            red += zigzag32(load32(s0 + at));
            green += zigzag32(load32(s1 + at));
            blue += zigzag32(load32(s2 + at));
            if (kAlpha) al += zigzag32(load32(s3 + at));
        }
    }
    if (whole == w) return;
    std::uint8_t* const rr = r.rows[0];
    std::uint8_t* const gr = r.rows[1];
    std::uint8_t* const br = r.rows[2];
    std::uint8_t* const ar = r.rows[3];
    for (std::size_t y = 0; y < h; ++y) {
        const std::size_t at = y * w;
        sum_block(rr, s0 + at, y, whole);
        sum_block(gr, s1 + at, y, whole);
        sum_block(br, s2 + at, y, whole);
        if (kAlpha) sum_block(ar, s3 + at, y, whole);
        rgb_row(out + 4 * (at + whole), rr + whole, gr + whole, br + whole, kAlpha ? ar + whole : nullptr, w - whole);
    }
}

[[gnu::target("avx2")]] void row_pass_avx2(const RowPass& r) {
    if (r.rows[0] && r.level == 0 && !r.subsampled) {
        if (r.take_alpha) return rgb_rle_rows_avx2<true>(r);
        return rgb_rle_rows_avx2<false>(r);
    }
    row_pass_body(r);
}
#endif

void row_pass(const RowPass& r) {
#if defined(__x86_64__) && defined(__GNUC__)
    if (has_avx2) return row_pass_avx2(r);
#endif
    row_pass_body(r);
}

void decode_bitmap(ByteView data, std::uint16_t width, std::uint16_t height, bool use_alpha, Bytes& out) {
    if (data.empty()) fail(RdpError::Underrun, "planar data is empty");
    if (width == 0 || height == 0) fail(RdpError::Protocol, "planar bitmap size is zero");
    const std::uint8_t header = data[0];
    const int level = header & 0x07;
    const bool subsampled = header & kSubsampling;
    const bool no_alpha = header & kNoAlpha;
    if (subsampled && level == 0) fail(RdpError::Protocol, "planar chroma subsampling requires YCoCg");
    check_bitmap_size("planar", width, height);

    const std::size_t w = width, h = height, full = w * h;
    const std::size_t cw = subsampled ? w - w / 2 : w;
    const std::size_t ch = subsampled ? h - h / 2 : h;
    const std::size_t chroma = cw * ch;

    // Colour planes 1-3, then alpha, with their row strides; raw planes are
    // read where they lie. RLE planes are decoded to symbols first, each into
    // its own buffer, and summed into one row per plane (stride 0) only as the
    // pixel pass below reaches it. Symbols, rows and widened chroma rows live
    // in a per-thread buffer that is only ever grown.
    const std::uint8_t* planes[4] = {};
    std::size_t strides[4] = {w, cw, cw, w};
    const std::uint8_t* syms[4] = {};
    std::uint8_t* rows[4] = {};
    const std::size_t sw = round32(w), scw = round32(cw);
    thread_local Bytes scratch;
    const std::size_t need_scratch =
        ((header & kRle) ? (no_alpha ? 0 : sym_size(w, h) + sw) + sym_size(w, h) + sw + 2 * (sym_size(cw, ch) + scw)
                         : 0) +
        (subsampled ? 2 * w : 0);
    if (scratch.size() < need_scratch) scratch.resize(need_scratch);
    std::uint8_t* d = scratch.data();
    ByteView body = data.subspan(1);
    if (header & kRle) {
        const std::uint8_t* const begin = body.data();
        const std::uint8_t* p = begin;
        auto plane = [&](int k, std::size_t pw, std::size_t ph, std::size_t row_bytes) {
            p = decode_symbols(p, begin + body.size(), pw, ph, d);
            syms[k] = d;
            d += sym_size(pw, ph);
            rows[k] = d;
            planes[k] = d;
            strides[k] = 0;
            d += row_bytes;
        };
        if (!no_alpha) plane(3, w, h, sw);
        plane(0, w, h, sw);
        plane(1, cw, ch, scw);
        plane(2, cw, ch, scw);
    } else {
        const std::size_t need = (no_alpha ? 0 : full) + full + 2 * chroma;
        if (body.size() < need)
            fail(RdpError::Underrun, "planar raw plane data underrun: need {} have {}", need, body.size());
        const std::uint8_t* s = body.data();
        if (!no_alpha) {
            planes[3] = s;
            s += full;
        }
        planes[0] = s;
        s += full;
        planes[1] = s;
        planes[2] = s + chroma;
    }

    out.resize(full * 4);  // every byte is written below
    row_pass(RowPass{planes, strides, syms, rows, d, out.data(), w, cw, h, level, subsampled, use_alpha && !no_alpha});
}

}  // namespace

void decompress_into(ByteView data, std::uint16_t width, std::uint16_t height, bool use_alpha, Bytes& out) {
    try {
        decode_bitmap(data, width, height, use_alpha, out);
    } catch (...) {
        out.clear();
        throw;
    }
}

Bytes decompress(ByteView data, std::uint16_t width, std::uint16_t height, bool use_alpha) {
    Bytes out;
    decompress_into(data, width, height, use_alpha, out);
    return out;
}

}  // namespace velmora::rdp::planar
