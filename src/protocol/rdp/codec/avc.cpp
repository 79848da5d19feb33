#include "protocol/rdp/codec/avc.hpp"

#include <algorithm>
#include <cstring>

#include <wels/codec_api.h>

#include "protocol/rdp/codec/cpu_features.hpp"
#include "protocol/rdp/codec/worker_pool.hpp"
#include "protocol/rdp/gdi/nv12.hpp"
#include "protocol/rdp/gdi/nv12_simd.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VELMORA_AVC_AVX2 1
#endif

namespace velmora::rdp {

bool AvcOutputMemo::begin(const std::uint8_t* to, std::size_t to_stride, std::uint32_t w, std::uint32_t h,
                          const Nv12Image* m, std::uint32_t picture_width, std::uint32_t picture_height) {
    if (to != dest_ || to_stride != stride_ || w != width_ || h != height_ || m != mirror_ || picture_width != pw ||
        picture_height != ph) {
        dest_ = to, stride_ = to_stride, width_ = w, height_ = h, mirror_ = m, pw = picture_width, ph = picture_height;
        units_per_row = pw / 16;
        y.resize(std::size_t(pw) * ph);
        u.resize(std::size_t(pw / 2) * (ph / 2));
        v.resize(u.size());
        units.resize(std::size_t(units_per_row) * (ph / 2));
        forgotten_ = true;
    }
    const bool kept = !forgotten_;
    if (forgotten_) std::fill(units.begin(), units.end(), 0);
    forgotten_ = false;
    return kept;
}

namespace avc {

namespace {

void write_u16(Bytes& out, std::uint16_t v) {
    out.push_back(std::uint8_t(v));
    out.push_back(std::uint8_t(v >> 8));
}

void write_u32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
}

std::uint8_t clamp8(int v) { return std::uint8_t(std::clamp(v, 0, 255)); }

void check_mirror(const Nv12Image* mirror, std::uint32_t width, std::uint32_t height) {
    if (mirror && (mirror->width != width || mirror->height != height))
        fail(RdpError::Protocol, "AVC420 mirror size mismatch: {}x{} for {}x{}", mirror->width, mirror->height, width,
             height);
}

}  // namespace

Avc420Stream parse_avc420_cursor(ReadCursor& reader, std::size_t limit) {
    if (reader.remaining() < limit)
        fail(RdpError::Protocol, "AVC420 length out of bounds: limit {} remaining {}", limit, reader.remaining());
    ReadCursor r = reader.sub_cursor(limit);
    const std::uint32_t count = r.read_u32_le();
    // Each region takes 10 bytes with its quality values: a count the data
    // cannot hold fails before anything is reserved.
    r.ensure(std::size_t(count) * 8);
    Avc420Stream s;
    s.regions.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint16_t left = r.read_u16_le(), top = r.read_u16_le(), right = r.read_u16_le(),
                            bottom = r.read_u16_le();
        s.regions.push_back(Rect::create(left, top, right, bottom));
    }
    r.skip(std::size_t(count) * 2);
    s.bitstream = r.rest();
    return s;
}

Avc444Stream parse_avc444(ByteView data) {
    ReadCursor r(data);
    const std::uint32_t info = r.read_u32_le();
    const std::uint32_t size = info & 0x3FFFFFFF;
    Avc444Stream s;
    s.lc = std::uint8_t(info >> 30);
    if (s.lc == 3) fail(RdpError::Protocol, "AVC444 invalid LC: {}", s.lc);
    if (s.lc == 0) {
        if (r.remaining() < size) fail(RdpError::Protocol, "AVC444 primary stream length out of bounds: {}", size);
        s.first = parse_avc420_cursor(r, size);
        s.second = parse_avc420_cursor(r, r.remaining());
    } else {
        s.first = parse_avc420_cursor(r, r.remaining());
    }
    return s;
}

bool is_annex_b(ByteView d) noexcept {
    if (d.size() >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1) return true;
    return d.size() >= 3 && d[0] == 0 && d[1] == 0 && d[2] == 1;
}

void write_stream_segment(Bytes& out, const Avc420Stream* s) {
    if (!s) {
        out.insert(out.end(), 6, 0);
        return;
    }
    if (!is_annex_b(s->bitstream))
        fail(RdpError::Encoding, "AVC420 bitstream is not Annex-B: length {}", s->bitstream.size());
    if (s->regions.size() > 65535) fail(RdpError::Protocol, "AVC region count out of range: {}", s->regions.size());
    if (s->bitstream.size() > 0xFFFFFFFFull) fail(RdpError::Protocol, "AVC bitstream too long: {}", s->bitstream.size());
    write_u16(out, std::uint16_t(s->regions.size()));
    for (const Rect& r : s->regions) {
        write_u16(out, r.left);
        write_u16(out, r.top);
        write_u16(out, r.width());
        write_u16(out, r.height());
    }
    write_u32(out, std::uint32_t(s->bitstream.size()));
    out.insert(out.end(), s->bitstream.begin(), s->bitstream.end());
}

Bytes pack_avc444_passthrough(bool v2, ByteView data) {
    const Avc444Stream s = parse_avc444(data);
    Bytes out;
    out.reserve(data.size() + 32);
    out.push_back(v2 ? 3 : 2);
    switch (s.lc) {
    case 0:
        write_stream_segment(out, &s.first);
        write_stream_segment(out, &*s.second);
        break;
    case 1:
        write_stream_segment(out, &s.first);
        write_stream_segment(out, nullptr);
        break;
    default:
        write_stream_segment(out, nullptr);
        write_stream_segment(out, &s.first);
        break;
    }
    return out;
}

void yuv_to_rgba(int y, int u, int v, std::uint8_t* out) noexcept {
    const int c = 298 * y - 4640, d = u - 128, e = v - 128;
    out[0] = clamp8((c + 409 * e) >> 8);
    out[1] = clamp8((c - 100 * d - 208 * e) >> 8);
    out[2] = clamp8((c + 516 * d) >> 8);
    out[3] = 255;
}

}  // namespace avc

namespace {

// One row of pixels [x0, x1) from I420 planes into RGBA, as yuv_to_rgba.
void convert_row_scalar(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v, std::uint8_t* out,
                        std::uint32_t x0, std::uint32_t x1) {
    for (std::uint32_t x = x0; x < x1; ++x) avc::yuv_to_rgba(y[x], u[x / 2], v[x / 2], out + std::size_t(x) * 4);
}

#ifdef VELMORA_AVC_AVX2
__attribute__((target("avx2"))) inline __m256i clamp_channel(__m256i sum, __m256i zero, __m256i max) {
    return _mm256_min_epi32(_mm256_max_epi32(_mm256_srai_epi32(sum, 8), zero), max);
}

// Eight pixels at a time in 32-bit lanes: the same integer arithmetic, the
// same shift before the clamp. Returns the first pixel it did not convert.
__attribute__((target("avx2"))) std::uint32_t convert_row_avx2(const std::uint8_t* y, const std::uint8_t* u,
                                                               const std::uint8_t* v, std::uint8_t* out,
                                                               std::uint32_t x0, std::uint32_t x1) {
    const __m256i dup = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
    const __m256i k298 = _mm256_set1_epi32(298), k409 = _mm256_set1_epi32(409), k100 = _mm256_set1_epi32(100),
                  k208 = _mm256_set1_epi32(208), k516 = _mm256_set1_epi32(516), bias = _mm256_set1_epi32(4640),
                  k128 = _mm256_set1_epi32(128), zero = _mm256_setzero_si256(), max = _mm256_set1_epi32(255),
                  alpha = _mm256_set1_epi32(int(0xFF000000u));
    std::uint32_t x = x0;
    for (; x + 8 <= x1; x += 8) {
        std::int32_t u4, v4;
        std::memcpy(&u4, u + x / 2, 4);
        std::memcpy(&v4, v + x / 2, 4);
        const __m256i Y = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(y + x)));
        const __m256i D = _mm256_sub_epi32(
            _mm256_permutevar8x32_epi32(_mm256_cvtepu8_epi32(_mm_cvtsi32_si128(u4)), dup), k128);
        const __m256i E = _mm256_sub_epi32(
            _mm256_permutevar8x32_epi32(_mm256_cvtepu8_epi32(_mm_cvtsi32_si128(v4)), dup), k128);
        const __m256i C = _mm256_sub_epi32(_mm256_mullo_epi32(Y, k298), bias);
        const __m256i R = clamp_channel(_mm256_add_epi32(C, _mm256_mullo_epi32(E, k409)), zero, max);
        const __m256i G = clamp_channel(
            _mm256_sub_epi32(_mm256_sub_epi32(C, _mm256_mullo_epi32(D, k100)), _mm256_mullo_epi32(E, k208)), zero, max);
        const __m256i B = clamp_channel(_mm256_add_epi32(C, _mm256_mullo_epi32(D, k516)), zero, max);
        const __m256i px = _mm256_or_si256(_mm256_or_si256(R, _mm256_slli_epi32(G, 8)),
                                           _mm256_or_si256(_mm256_slli_epi32(B, 16), alpha));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + std::size_t(x) * 4), px);
    }
    return x;
}

// From here on sixteen pixels sit in 16-bit lanes in the order 0-3, 8-11
// (lower half) and 4-7, 12-15 (upper half): the byte interleaves of the RGBA
// store then put them in pixel order without a cross-half permute.
//
// The products of yuv_to_rgba are split so that each channel's sum fits 16
// bits while the shift stays the same: 298Y = 256Y + 42Y, 409V' = 256V' +
// 153V', -208V' = -256V' + 48V', 516U' = 512U' + 4U', and floor((256k + m) /
// 256) = k + floor(m / 256). The remainders m are 42Y + 153V' - 4640 (R,
// within -24224..25501), 42Y - 100U' + 48V' - 4640 (G, -23484..24966) and
// 42Y + 4U' - 4640 (B, -5152..6578).
struct Chroma16 {
    __m256i ar, ag, ab;  // k - Y: V', -V', 2U'
    __m256i cr, cg, cb;  // the chroma part of m
};

// The chroma terms of sixteen pixels from x (even), each sample twice.
__attribute__((target("avx2"))) inline Chroma16 chroma16(const std::uint8_t* u, const std::uint8_t* v, std::uint32_t x) {
    // Samples x / 2 + 0 0 1 1 4 4 5 5 | 2 2 3 3 6 6 7 7, widened to 16 bits.
    const __m256i dup = _mm256_setr_epi8(0, -1, 0, -1, 1, -1, 1, -1, 4, -1, 4, -1, 5, -1, 5, -1, 2, -1, 2, -1, 3, -1,
                                         3, -1, 6, -1, 6, -1, 7, -1, 7, -1);
    std::int64_t u8, v8;
    std::memcpy(&u8, u + x / 2, 8);
    std::memcpy(&v8, v + x / 2, 8);
    const __m256i k128 = _mm256_set1_epi16(128), bias = _mm256_set1_epi16(-4640);
    const __m256i d = _mm256_sub_epi16(_mm256_shuffle_epi8(_mm256_set1_epi64x(u8), dup), k128);
    const __m256i e = _mm256_sub_epi16(_mm256_shuffle_epi8(_mm256_set1_epi64x(v8), dup), k128);
    return {e,
            _mm256_sub_epi16(_mm256_setzero_si256(), e),
            _mm256_add_epi16(d, d),
            _mm256_add_epi16(_mm256_mullo_epi16(e, _mm256_set1_epi16(153)), bias),
            _mm256_sub_epi16(_mm256_add_epi16(_mm256_mullo_epi16(e, _mm256_set1_epi16(48)), bias),
                             _mm256_mullo_epi16(d, _mm256_set1_epi16(100))),
            _mm256_add_epi16(_mm256_slli_epi16(d, 2), bias)};
}

// Channels of sixteen pixels, not yet clamped (-223..481).
struct Rgb16 {
    __m256i r, g, b;
};

__attribute__((target("avx2"))) inline __m256i channel16(__m256i y, __m256i y42, __m256i a, __m256i m) {
    return _mm256_add_epi16(_mm256_add_epi16(y, a), _mm256_srai_epi16(_mm256_add_epi16(y42, m), 8));
}

__attribute__((target("avx2"))) inline Rgb16 rgb16(const std::uint8_t* y, std::uint32_t x, const Chroma16& c) {
    const __m256i order = _mm256_setr_epi8(0, -1, 1, -1, 2, -1, 3, -1, 8, -1, 9, -1, 10, -1, 11, -1, 4, -1, 5, -1, 6,
                                           -1, 7, -1, 12, -1, 13, -1, 14, -1, 15, -1);
    const __m256i Y = _mm256_shuffle_epi8(
        _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y + x))), order);
    const __m256i y42 = _mm256_mullo_epi16(Y, _mm256_set1_epi16(42));
    return {channel16(Y, y42, c.ar, c.cr), channel16(Y, y42, c.ag, c.cg), channel16(Y, y42, c.ab, c.cb)};
}

// The packs clamp each channel to 0-255.
__attribute__((target("avx2"))) inline void store_rgba16(const Rgb16& p, std::uint8_t* out) {
    const __m256i rb = _mm256_packus_epi16(p.r, p.b), ga = _mm256_packus_epi16(p.g, _mm256_set1_epi16(255));
    const __m256i rg = _mm256_unpacklo_epi8(rb, ga), ba = _mm256_unpackhi_epi8(rb, ga);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_unpacklo_epi16(rg, ba));       // 0-3 | 4-7
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), _mm256_unpackhi_epi16(rg, ba));  // 8-11 | 12-15
}

__attribute__((target("avx2"))) inline __m256i clamp255(__m256i c) {
    return _mm256_min_epi16(_mm256_max_epi16(c, _mm256_setzero_si256()), _mm256_set1_epi16(255));
}

// Sixteen pixels at a time. x0 even.
__attribute__((target("avx2"))) std::uint32_t convert_row16_avx2(const std::uint8_t* y, const std::uint8_t* u,
                                                                 const std::uint8_t* v, std::uint8_t* out,
                                                                 std::uint32_t x0, std::uint32_t x1) {
    std::uint32_t x = x0;
    for (; x + 16 <= x1; x += 16) store_rgba16(rgb16(y, x, chroma16(u, v, x)), out + std::size_t(x) * 4);
    return x;
}

// Both rows' luma of sixteen pixels into bytes in pixel order.
__attribute__((target("avx2"))) inline void store_luma_pair(__m256i y0, __m256i y1, std::uint8_t* luma0,
                                                            std::uint8_t* luma1) {
    // 32-bit groups: row 0's 0-3, 8-11, row 1's 0-3, 8-11 | row 0's 4-7, 12-15, row 1's 4-7, 12-15.
    const __m256i rows =
        _mm256_permutevar8x32_epi32(_mm256_packus_epi16(y0, y1), _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(luma0), _mm256_castsi256_si128(rows));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(luma1), _mm256_extracti128_si256(rows, 1));
}

// Each pixel's U and V on both rows into the U, V pair of each of the eight
// 2x2 blocks: the mean of the block's four values.
__attribute__((target("avx2"))) inline void store_chroma_pair(__m256i u0, __m256i v0, __m256i u1, __m256i v1,
                                                              std::uint8_t* chroma) {
    // A block's two columns are neighbouring 16-bit lanes: its sum goes to
    // the low half of their 32-bit lane for U, to the high half for V.
    const __m256i us = _mm256_add_epi16(u0, u1), vs = _mm256_add_epi16(v0, v1);
    const __m256i ub = _mm256_and_si256(_mm256_add_epi16(us, _mm256_srli_epi32(us, 16)), _mm256_set1_epi32(0xFFFF));
    const __m256i vb = _mm256_slli_epi32(_mm256_add_epi16(vs, _mm256_srli_epi32(vs, 16)), 16);
    // Blocks 0 1 4 5 | 2 3 6 7 as U, V byte pairs in the low eight bytes of each half.
    const __m256i pairs = _mm256_packus_epi16(_mm256_srli_epi16(_mm256_or_si256(ub, vb), 2), _mm256_setzero_si256());
    const __m256i ordered = _mm256_permutevar8x32_epi32(pairs, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(chroma), _mm256_castsi256_si128(ordered));
}

// What a destination still holds of the last picture converted into it, in
// units of sixteen by two pixels at x multiple of 16, y even: the samples
// each marked unit was converted from, so a unit whose samples are the same
// again is left as it is.
struct KeptRows {
    std::uint8_t *y0, *y1, *u, *v;  // the unit row's samples as last converted
    std::uint8_t* units;            // per unit, 1 when its pixels and mirror hold them
};

// Two rows sharing their chroma samples, sixteen pixels at a time: the RGBA
// of convert_row16_avx2 and, from the same clamped channels while they are
// still in registers, the NV12 of each 2x2 block (the arithmetic of
// Nv12Image::blit_rgba). x0 even; with `kept`, a multiple of 16, and a
// marked unit whose samples are those kept is left alone while the others
// are kept and marked. Returns the first pixel not converted.
__attribute__((target("avx2"))) std::uint32_t convert_pair16_avx2(const std::uint8_t* y0, const std::uint8_t* y1,
                                                                  const std::uint8_t* u, const std::uint8_t* v,
                                                                  std::uint8_t* out0, std::uint8_t* out1,
                                                                  std::uint8_t* luma0, std::uint8_t* luma1,
                                                                  std::uint8_t* chroma, std::uint32_t x0,
                                                                  std::uint32_t x1, const nv12_simd::Matrix& m,
                                                                  const KeptRows* kept) {
    const nv12_simd::Avx2Matrix k = nv12_simd::avx2_matrix(m);
    std::uint32_t x = x0;
    for (; x + 16 <= x1; x += 16) {
        if (kept) {
            const __m128i cy0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y0 + x));
            const __m128i cy1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y1 + x));
            const __m128i cuv = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(u + x / 2)),
                                                   _mm_loadl_epi64(reinterpret_cast<const __m128i*>(v + x / 2)));
            __m128i* const ky0 = reinterpret_cast<__m128i*>(kept->y0 + x);
            __m128i* const ky1 = reinterpret_cast<__m128i*>(kept->y1 + x);
            __m128i* const ku = reinterpret_cast<__m128i*>(kept->u + x / 2);
            __m128i* const kv = reinterpret_cast<__m128i*>(kept->v + x / 2);
            std::uint8_t& unit = kept->units[x / 16];
            const __m128i kuv = _mm_unpacklo_epi64(_mm_loadl_epi64(ku), _mm_loadl_epi64(kv));
            const __m128i diff = _mm_or_si128(_mm_or_si128(_mm_xor_si128(cy0, _mm_loadu_si128(ky0)),
                                                           _mm_xor_si128(cy1, _mm_loadu_si128(ky1))),
                                              _mm_xor_si128(cuv, kuv));
            if (unit && _mm_testz_si128(diff, diff)) continue;
            _mm_storeu_si128(ky0, cy0);
            _mm_storeu_si128(ky1, cy1);
            _mm_storel_epi64(ku, cuv);
            _mm_storel_epi64(kv, _mm_unpackhi_epi64(cuv, cuv));
            unit = 1;
        }
        const Chroma16 c = chroma16(u, v, x);
        const Rgb16 p0 = rgb16(y0, x, c), p1 = rgb16(y1, x, c);
        store_rgba16(p0, out0 + std::size_t(x) * 4);
        store_rgba16(p1, out1 + std::size_t(x) * 4);
        __m256i l0, u0, v0, l1, u1, v1;
        nv12_simd::avx2_yuv16(k, clamp255(p0.r), clamp255(p0.g), clamp255(p0.b), l0, u0, v0);
        nv12_simd::avx2_yuv16(k, clamp255(p1.r), clamp255(p1.g), clamp255(p1.b), l1, u1, v1);
        store_luma_pair(l0, l1, luma0 + x, luma1 + x);
        store_chroma_pair(u0, v0, u1, v1, chroma + x);
    }
    return x;
}

const bool has_avx2 = cpu_has_avx2();
#endif

void convert_row(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v, std::uint8_t* out,
                 std::uint32_t x0, std::uint32_t x1) {
#ifdef VELMORA_AVC_AVX2
    if (has_avx2 && x1 - x0 >= 9) {
        // The vector loop starts on an even pixel so each lane pair shares its chroma sample.
        const std::uint32_t even = x0 + (x0 & 1);
        convert_row_scalar(y, u, v, out, x0, even);
        x0 = convert_row_avx2(y, u, v, out, convert_row16_avx2(y, u, v, out, even, x1), x1);
    }
#endif
    convert_row_scalar(y, u, v, out, x0, x1);
}

}  // namespace

AvcDecoder::AvcDecoder() {
    if (long rc = WelsCreateDecoder(&decoder_); rc != 0 || !decoder_)
        fail(RdpError::Encoding, "failed to create H264 decoder: {}", rc);
    int quiet = WELS_LOG_ERROR;
    decoder_->SetOption(DECODER_OPTION_TRACE_LEVEL, &quiet);
    SDecodingParam param{};
    if (long rc = decoder_->Initialize(&param); rc != 0) {
        WelsDestroyDecoder(decoder_);
        fail(RdpError::Encoding, "failed to create H264 decoder: {}", rc);
    }
    int concealment = ERROR_CON_FRAME_COPY;
    if (long rc = decoder_->SetOption(DECODER_OPTION_ERROR_CON_IDC, &concealment); rc != 0) {
        decoder_->Uninitialize();
        WelsDestroyDecoder(decoder_);
        fail(RdpError::Encoding, "failed to enable H264 error concealment: {}", rc);
    }
}

AvcDecoder::~AvcDecoder() {
    decoder_->Uninitialize();
    WelsDestroyDecoder(decoder_);
}

bool AvcDecoder::blit(ByteView data, std::uint8_t* dest, std::size_t stride, std::uint32_t width, std::uint32_t height,
                      const std::vector<Rect>& regions, Nv12Image* mirror) {
    if (!avc::is_annex_b(data)) fail(RdpError::Encoding, "AVC420 bitstream is not Annex-B: length {}", data.size());
    avc::check_mirror(mirror, width, height);
    unsigned char* planes[3] = {};
    SBufferInfo info{};
    DECODING_STATE state = decoder_->DecodeFrame2(data.data(), int(std::min<std::size_t>(data.size(), INT32_MAX)),
                                                  planes, &info);
    if (info.iBufferStatus != 1 && (state == dsErrorFree || state == dsNoParamSets)) {
        std::memset(&info, 0, sizeof info);
        decoder_->DecodeFrame2(nullptr, 0, planes, &info);
    }
    if (info.iBufferStatus != 1 || (state != dsErrorFree && state != dsNoParamSets)) {
        if (info.iBufferStatus != 1) {
            std::memset(&info, 0, sizeof info);
            decoder_->FlushFrame(planes, &info);
        }
    }
    if (info.iBufferStatus != 1) return false;
    const auto& sb = info.UsrData.sSystemBuffer;
    const int pw = sb.iWidth, ph = sb.iHeight, ys = sb.iStride[0], uvs = sb.iStride[1];
    if (sb.iFormat != videoFormatI420 || pw <= 0 || ph <= 0 || ys < pw || uvs < (pw + 1) / 2 || !planes[0] ||
        !planes[1] || !planes[2])
        return false;
    // The decoder's own planes, read in place: they stay as they are until the next call.
    const DecodedI420 picture{planes[0], planes[1], planes[2], std::uint32_t(pw), std::uint32_t(ph), std::uint32_t(ys),
                              std::uint32_t(uvs)};
    return avc::write_i420(picture, dest, stride, width, height, regions, mirror, &kept_);
}

namespace avc {

bool write_i420(const DecodedI420& picture, std::uint8_t* dest, std::size_t stride, std::uint32_t width,
                std::uint32_t height, const std::vector<Rect>& regions, Nv12Image* mirror, AvcOutputMemo* kept) {
    check_mirror(mirror, width, height);
    const std::uint32_t pw = picture.width, ph = picture.height;
    const std::size_t ys = picture.y_stride, uvs = picture.uv_stride;
    const std::uint8_t* const planes[3] = {picture.y, picture.u, picture.v};
    // Each region clipped to the destination (what the mirror refreshes and
    // the rows walked) and further to the picture (what gets written; empty
    // where the picture does not reach the region).
    struct Area {
        Rect refresh, written;
    };
    std::vector<Area> areas;
    areas.reserve(regions.size());
    std::size_t pixels = 0;
    std::uint32_t first = UINT32_MAX, last = 0;
    for (const Rect& region : regions) {
        const std::uint32_t dest_right = std::min<std::uint32_t>(region.right, width);
        const std::uint32_t dest_bottom = std::min<std::uint32_t>(region.bottom, height);
        if (region.left >= dest_right || region.top >= dest_bottom) continue;
        first = std::min<std::uint32_t>(first, region.top);
        last = std::max(last, dest_bottom);
        Area a{Rect{region.left, region.top, std::uint16_t(dest_right), std::uint16_t(dest_bottom)}, Rect{}};
        const std::uint32_t right = std::min(dest_right, pw);
        const std::uint32_t bottom = std::min(dest_bottom, ph);
        if (region.left < right && region.top < bottom) {
            a.written = Rect{region.left, region.top, std::uint16_t(right), std::uint16_t(bottom)};
            pixels += std::size_t(right - region.left) * (bottom - region.top);
        }
        areas.push_back(a);
    }
    if (pixels == 0) return false;

#ifdef VELMORA_AVC_AVX2
    const bool fuse = mirror && has_avx2;
    const nv12_simd::Matrix& matrix = mirror && mirror->bt709() ? nv12_simd::kBt709 : nv12_simd::kBt601;
#else
    const bool fuse = false;
#endif
    // Units are only kept track of where they are converted with their mirror.
    AvcOutputMemo* const memo = fuse ? kept : nullptr;
    if (kept && !memo) kept->forget();
    if (memo) memo->begin(dest, stride, width, height, mirror, pw, ph);
    // Columns of a written rectangle whose 2x2 blocks are converted with
    // their pixels: the whole units of sixteen it holds.
    auto fused_columns = [&](const Rect& w) {
        const std::uint32_t from = (w.left + 15u) & ~15u, to = w.right & ~15u;
        return std::pair{from, std::max(from, to)};
    };
    // Rows [from, to) of a written rectangle whose blocks are converted with
    // their pixels: the row pairs it holds whole.
    auto fused_rows = [&](const Rect& w, std::uint32_t from, std::uint32_t to) {
        const std::uint32_t a = (std::max<std::uint32_t>(w.top, from) + 1) & ~1u;
        return std::pair{a, std::max(a, std::min<std::uint32_t>(w.bottom, to) & ~1u)};
    };
    const ByteView written_pixels(dest, stride * height);
    auto refresh = [&](std::uint32_t left, std::uint32_t top, std::uint32_t right, std::uint32_t bottom) {
        if (left < right && top < bottom)
            mirror->blit_rgba(Rect{std::uint16_t(left), std::uint16_t(top), std::uint16_t(right), std::uint16_t(bottom)},
                              written_pixels, stride, std::uint16_t(left), std::uint16_t(top));
    };
    // Pixels written here, outside whole units, unmark the units they fall in.
    auto row = [&](std::uint32_t y, std::uint32_t x0, std::uint32_t x1) {
        if (x0 >= x1) return;
        if (memo && y / 2 < ph / 2) {
            const std::uint32_t from = x0 / 16, to = std::min(memo->units_per_row, (x1 + 15) / 16);
            if (from < to)
                std::memset(memo->units.data() + std::size_t(y / 2) * memo->units_per_row + from, 0, to - from);
        }
        convert_row(planes[0] + std::size_t(y) * ys, planes[1] + std::size_t(y / 2) * uvs,
                    planes[2] + std::size_t(y / 2) * uvs, dest + std::size_t(y) * stride, x0, x1);
    };

#ifdef VELMORA_AVC_AVX2
    // The kept samples and marks of the row pair from y (even, inside the picture).
    auto kept_rows = [&](std::uint32_t y) {
        std::uint8_t* const ky = memo->y.data() + std::size_t(y) * pw;
        const std::size_t kc = std::size_t(y / 2) * (pw / 2);
        return KeptRows{ky, ky + pw, memo->u.data() + kc, memo->v.data() + kc,
                        memo->units.data() + std::size_t(y / 2) * memo->units_per_row};
    };
#endif

    // Every region's rows inside [from, to) in steps of two rows (a band at
    // a time when there are many regions, so the walk over them is not
    // repeated for every pair); after each step the mirror's blocks that
    // were not converted with their pixels, while those are still in cache.
    // Steps start on even rows, so no block spans two of them.
    const std::uint32_t step = areas.size() <= 16 ? 2 : UINT32_MAX;
    auto band_rows = [&](std::uint32_t from, std::uint32_t to) {
        for (std::uint32_t top = from; top < to;) {
            const std::uint32_t bottom = to - top > step ? top + step : to;
            for (const Area& a : areas) {
                const Rect& w = a.written;
                if (w.empty()) continue;
                const auto [fx0, fx1] = fuse ? fused_columns(w) : std::pair{0u, 0u};
                const auto [fy0, fy1] = fx0 < fx1 ? fused_rows(w, top, bottom) : std::pair{0u, 0u};
                for (std::uint32_t y = std::max<std::uint32_t>(w.top, top), y1 = std::min<std::uint32_t>(w.bottom, bottom);
                     y < y1; ++y) {
                    if (y < fy0 || y >= fy1) {
                        row(y, w.left, w.right);
                        continue;
                    }
#ifdef VELMORA_AVC_AVX2
                    // Both rows of the pair: the edges as usual, the middle with its blocks.
                    for (std::uint32_t k = 0; k < 2; ++k) {
                        row(y + k, w.left, fx0);
                        row(y + k, fx1, w.right);
                    }
                    const KeptRows kept = memo ? kept_rows(y) : KeptRows{};
                    convert_pair16_avx2(planes[0] + std::size_t(y) * ys, planes[0] + std::size_t(y + 1) * ys,
                                        planes[1] + std::size_t(y / 2) * uvs, planes[2] + std::size_t(y / 2) * uvs,
                                        dest + std::size_t(y) * stride, dest + std::size_t(y + 1) * stride,
                                        mirror->luma.data() + std::size_t(y) * width,
                                        mirror->luma.data() + std::size_t(y + 1) * width,
                                        mirror->chroma.data() + std::size_t(y / 2) * width, fx0, fx1, matrix,
                                        memo ? &kept : nullptr);
#endif
                    ++y;
                }
            }
            if (mirror) {
                for (const Area& a : areas) {
                    const Rect& c = a.refresh;
                    const std::uint32_t t = std::max<std::uint32_t>(c.top, top), b = std::min<std::uint32_t>(c.bottom, bottom);
                    if (t >= b) continue;
                    const auto [fx0, fx1] = fuse && !a.written.empty() ? fused_columns(a.written) : std::pair{0u, 0u};
                    const auto [fy0, fy1] = fx0 < fx1 ? fused_rows(a.written, top, bottom) : std::pair{0u, 0u};
                    if (fy0 >= fy1) {
                        refresh(c.left, t, c.right, b);
                        continue;
                    }
                    refresh(c.left, t, c.right, fy0);
                    refresh(c.left, fy0, fx0, fy1);
                    refresh(fx1, fy0, c.right, fy1);
                    refresh(c.left, fy1, c.right, b);
                }
            }
            top = bottom;
        }
    };
    // A large picture is converted in bands of even rows on the codec pool,
    // so no two bands share a 2x2 chroma block of the mirror. Bands are
    // short so that the caller's wait for the last one a helper took stays
    // short.
    constexpr std::uint32_t band = 32;
    const std::uint32_t start = first & ~1u;
    if (pixels >= 256 * 1024 && last - start > band) {
        codec_pool::parallel_for((last - start + band - 1) / band, [&](std::size_t i) {
            const std::uint32_t from = start + std::uint32_t(i) * band;
            band_rows(from, std::min(last, from + band));
        });
    } else {
        band_rows(start, last);
    }
    return true;
}

bool output_memo_used() {
#ifdef VELMORA_AVC_AVX2
    return has_avx2;
#else
    return false;
#endif
}

}  // namespace avc

}  // namespace velmora::rdp
