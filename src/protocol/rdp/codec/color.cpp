/*
 * Turns single colour values and whole pixel blocks of 8, 15, 16, 24 or 32 bits into RGBA. Both
 * conversions branch on the depth and refuse other depths; 8-bit input is an index into the
 * caller's palette, which must be marked present first. Block conversion runs its depth, size,
 * length and palette checks before it allocates, so the pixel loops index without further checks.
 */
#include "protocol/rdp/codec/color.hpp"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "protocol/rdp/core/error.hpp"

namespace velmora::rdp {

// The product is taken in 64 bits, so two large 32-bit sides can't wrap below the limit. 4096x4096
// is exactly the limit and passes; 4097x4096 fails. A zero side passes too.
void check_bitmap_size(std::string_view codec, std::uint32_t width, std::uint32_t height) {
    if (std::uint64_t(width) * height > MAX_BITMAP_PIXELS)
        fail(RdpError::Protocol, "{} bitmap too large: {}x{}", codec, width, height);
}

namespace color {

std::uint32_t decode_order_color(std::uint32_t value, std::uint16_t depth, const Palette& palette) {
    switch (depth) {
    case 8: {
        if (!palette.present)
            fail(RdpError::Protocol, "received 8bpp drawing color but the server has not sent a palette yet");
        const auto& e = palette.entries[value & 0xFF];
        return pack_rgba(e.red, e.green, e.blue, e.alpha);
    }
    case 15:
        // The widen functions mask their argument, so bits left above a component after the shift
        // drop out. 0x7C00 >> 10 is 31, which widens to 248 | 7 = 255.
        return pack_rgba(widen5(value >> 10), widen5(value >> 5), widen5(value));
    case 16:
        return pack_rgba(widen5(value >> 11), widen6(value >> 5), widen5(value));
    case 24:
    case 32:
        // Red is the low byte here, whereas 24- and 32-bit pixels in to_rgba start with blue. The
        // top byte of a 32-bit value is ignored and alpha becomes 255.
        return pack_rgba(std::uint8_t(value), std::uint8_t(value >> 8), std::uint8_t(value >> 16));
    default:
        fail(RdpError::Unsupported, "unsupported drawing color depth: {}", depth);
    }
}

namespace {

// B, G, R, X words to R, G, B, 255: full-desktop bitmap updates come this way.
void bgrx_to_rgba(const std::uint8_t* in, std::uint8_t* out, std::size_t count) {
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i low = _mm_set1_epi32(0xFF), mid = _mm_set1_epi32(0xFF00), alpha = _mm_set1_epi32(int(0xFF000000u));
    for (; i + 4 <= count; i += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * i));
        const __m128i r = _mm_and_si128(_mm_srli_epi32(v, 16), low);
        const __m128i b = _mm_slli_epi32(_mm_and_si128(v, low), 16);
        // Green keeps its place while red and blue swap. Bytes 1, 2, 3, 0 load as 0x00030201 and
        // become 0xFF010203, stored as 3, 2, 1, 255.
        const __m128i rgba = _mm_or_si128(_mm_or_si128(r, b), _mm_or_si128(_mm_and_si128(v, mid), alpha));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * i), rgba);
    }
#endif
    // Takes the last one to three pixels, or the whole block when built without SSE2.
    for (; i < count; ++i) {
        const std::uint8_t* p = in + 4 * i;
        std::uint8_t* o = out + 4 * i;
        o[0] = p[2]; o[1] = p[1]; o[2] = p[0]; o[3] = 255;
    }
}

}  // namespace

Bytes to_rgba(ByteView pixels, std::uint16_t width, std::uint16_t height, std::uint16_t depth,
              const Palette& palette) {
    std::size_t bpp = 0;
    switch (depth) {
    case 8: bpp = 1; break;
    case 15:
    case 16: bpp = 2; break;
    case 24: bpp = 3; break;
    case 32: bpp = 4; break;
    default: fail(RdpError::Unsupported, "unsupported bitmap color depth: {}", depth);
    }
    check_bitmap_size("raw", width, height);
    const std::size_t count = std::size_t(width) * height;
    // Rows are read tightly packed, with no padding between them: 3x2 pixels at 24 bits need 18
    // bytes. Surplus input is ignored.
    if (pixels.size() < count * bpp)
        fail(RdpError::Underrun, "bitmap data underrun: need {} have {}", count * bpp, pixels.size());
    if (depth == 8 && !palette.present)
        fail(RdpError::Protocol, "received 8bpp bitmap but the server has not sent a palette yet");
    Bytes out(count * 4);
    std::uint8_t* o = out.data();
    const std::uint8_t* in = pixels.data();
    switch (depth) {
    case 8:
        for (std::size_t i = 0; i < count; ++i, o += 4) {
            const auto& e = palette.entries[in[i]];
            o[0] = e.red; o[1] = e.green; o[2] = e.blue; o[3] = e.alpha;
        }
        break;
    case 15:
    case 16:
        for (std::size_t i = 0; i < count; ++i, o += 4) {
            std::uint32_t v = std::uint32_t(in[2 * i]) | (std::uint32_t(in[2 * i + 1]) << 8);
            if (depth == 15) {
                o[0] = widen5(v >> 10); o[1] = widen5(v >> 5);
            } else {
                o[0] = widen5(v >> 11); o[1] = widen6(v >> 5);
            }
            o[2] = widen5(v);
            o[3] = 255;
        }
        break;
    case 24:
        for (std::size_t i = 0; i < count; ++i, o += 4, in += 3) {
            o[0] = in[2]; o[1] = in[1]; o[2] = in[0]; o[3] = 255;
        }
        break;
    case 32:
        bgrx_to_rgba(in, o, count);
        break;
    }
    return out;
}

}  // namespace color
}  // namespace velmora::rdp
