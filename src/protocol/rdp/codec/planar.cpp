#include "protocol/rdp/codec/planar.hpp"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// A segment of at most 15 raw bytes and a run of at most 47 is written in
// whole 16-byte stores: anything past the segment's end lands where later
// segments (of this row, or of the next one) write before anyone reads it.
// Callers make sure 64 bytes past the segment's start lie inside the plane
// and 16 bytes past the raw bytes lie inside the source.
inline void wide_segment(std::uint8_t* o, const std::uint8_t* above, const std::uint8_t* src, std::size_t raw,
                         std::size_t run, std::uint8_t& last) {
    if (!above) {
        store16(o, load16(src));
        if (raw) last = src[raw - 1];
        const V16 v = splat16(last);
        for (std::size_t i = 0; i < run; i += 16) store16(o + raw + i, v);
        return;
    }
    store16(o, load16(above) + zigzag16(load16(src)));
    if (raw) {
        const std::uint8_t d = src[raw - 1];
        last = std::uint8_t((d >> 1) ^ -(d & 1));
    }
    const V16 v = splat16(last);
    for (std::size_t i = 0; i < run; i += 16) store16(o + raw + i, load16(above + raw + i) + v);
}

}  // namespace

std::size_t decompress_plane_rle(ByteView data, std::size_t width, std::size_t height, std::uint8_t* plane) {
    if (width == 0) return 0;
    const std::uint8_t* const begin = data.data();
    const std::uint8_t* const end = begin + data.size();
    const std::uint8_t* p = begin;
    std::uint8_t* const plane_end = plane + width * height;
    // Bounds are checked once per control byte; the segment itself is then
    // written without checks.
    for (std::size_t y = 0; y < height; ++y) {
        std::uint8_t* row = plane + y * width;
        const std::uint8_t* above_row = y == 0 ? nullptr : row - width;
        std::size_t x = 0;
        std::uint8_t last = 0;  // last raw value on scanline 0, last delta after it
        while (x < width) {
            if (p == end) fail(RdpError::Underrun, "planar RLE data exhausted");
            const std::uint8_t control = *p++;
            std::size_t raw = control >> 4;
            std::size_t run = control & 0x0F;
            if (run == 1) {
                run = 16 + raw;
                raw = 0;
            } else if (run == 2) {
                run = 32 + raw;
                raw = 0;
            }
            if (raw + run > width - x) fail(RdpError::Protocol, "planar RLE scanline overflow");
            if (std::size_t(end - p) < raw) fail(RdpError::Underrun, "planar RLE data exhausted");
            std::uint8_t* o = row + x;
            const std::uint8_t* a = above_row ? above_row + x : nullptr;
            if (plane_end - o >= 64 && end - p >= 16) {
                wide_segment(o, a, p, raw, run, last);
            } else if (!a) {
                if (raw) {
                    std::memcpy(o, p, raw);
                    last = p[raw - 1];
                }
                std::memset(o + raw, last, run);
            } else {
                for (std::size_t i = 0; i < raw; ++i) {
                    const std::uint8_t d = p[i];
                    last = std::uint8_t((d >> 1) ^ -(d & 1));
                    o[i] = std::uint8_t(a[i] + last);
                }
                for (std::size_t i = raw; i < raw + run; ++i) o[i] = std::uint8_t(a[i] + last);
            }
            p += raw;
            x += raw + run;
        }
    }
    return std::size_t(p - begin);
}

Bytes expand_chroma(ByteView sub, std::size_t width, std::size_t height, std::size_t sub_width) {
    Bytes out(width * height);
    for (std::size_t y = 0; y < height; ++y) {
        const std::uint8_t* s = sub.data() + (y / 2) * sub_width;
        std::uint8_t* o = out.data() + y * width;
        for (std::size_t x = 0; x < width; ++x) o[x] = s[x / 2];
    }
    return out;
}

Bytes decompress(ByteView data, std::uint16_t width, std::uint16_t height, bool use_alpha) {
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

    // Colour planes 1-3, then alpha; raw planes are read where they lie.
    const std::uint8_t* planes[4] = {};
    Bytes decoded;
    ByteView body = data.subspan(1);
    if (header & kRle) {
        decoded.resize((no_alpha ? 0 : full) + full + 2 * chroma);
        std::uint8_t* d = decoded.data();
        std::size_t off = 0;
        if (!no_alpha) {
            off += decompress_plane_rle(body.subspan(off), w, h, d);
            planes[3] = d;
            d += full;
        }
        off += decompress_plane_rle(body.subspan(off), w, h, d);
        planes[0] = d;
        d += full;
        off += decompress_plane_rle(body.subspan(off), cw, ch, d);
        planes[1] = d;
        d += chroma;
        decompress_plane_rle(body.subspan(off), cw, ch, d);
        planes[2] = d;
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
    Bytes wide_co, wide_cg;
    if (subsampled) {
        wide_co = expand_chroma(ByteView(planes[1], chroma), w, h, cw);
        wide_cg = expand_chroma(ByteView(planes[2], chroma), w, h, cw);
        planes[1] = wide_co.data();
        planes[2] = wide_cg.data();
    }

    const bool take_alpha = use_alpha && !no_alpha;
    Bytes out(full * 4);
    std::uint8_t* o = out.data();
    const std::uint8_t* c1 = planes[0];
    const std::uint8_t* c2 = planes[1];
    const std::uint8_t* c3 = planes[2];
    const std::uint8_t* a = planes[3];
    // Whole pixels stored at once; the loops carry no per-pixel branches.
    auto put = [o](std::size_t i, std::uint32_t v) { std::memcpy(o + 4 * i, &v, 4); };
    if (level == 0) {
        const std::uint8_t* alpha = take_alpha ? a : nullptr;
        std::size_t i = 0;
#if defined(__SSE2__)
        // Four planes interleaved 16 pixels at a time.
        for (; i + 16 <= full; i += 16) {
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
        for (; i < full; ++i) put(i, color::pack_rgba(c1[i], c2[i], c3[i], alpha ? alpha[i] : std::uint8_t(255)));
    } else {
        const int shift = level - 1;
        for (std::size_t i = 0; i < full; ++i) {
            const int y = c1[i];
            const int co = std::int8_t(std::uint8_t(c2[i] << shift));
            const int cg = std::int8_t(std::uint8_t(c3[i] << shift));
            put(i, color::pack_rgba(clamp255(y + co - cg), clamp255(y + cg), clamp255(y - co - cg),
                                    take_alpha ? a[i] : std::uint8_t(255)));
        }
    }
    return out;
}

}  // namespace velmora::rdp::planar
