#include "protocol/rdp/codec/interleaved.hpp"

#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "protocol/rdp/codec/cpu_features.hpp"
#include "protocol/rdp/codec/color.hpp"
#include "protocol/rdp/core/error.hpp"

namespace velmora::rdp::interleaved {
namespace {

[[noreturn]] void exhausted() { fail(RdpError::Underrun, "RLE source data exhausted"); }
[[noreturn]] void out_of_bounds(std::size_t size) {
    fail(RdpError::Protocol, "RLE output out of bounds: {} bytes", size);
}

// Pixels of B bytes, little-endian. B is a template argument so that every
// pixel access compiles to fixed-size loads and stores.
template <std::size_t B>
inline std::uint32_t load(const std::uint8_t* p) {
    std::uint32_t v = p[0];
    if constexpr (B > 1) v |= std::uint32_t(p[1]) << 8;
    if constexpr (B > 2) v |= std::uint32_t(p[2]) << 16;
    return v;
}

template <std::size_t B>
inline void store(std::uint8_t* p, std::uint32_t v) {
    if constexpr (B == 2) {
        const std::uint16_t h = std::uint16_t(v);
        std::memcpy(p, &h, 2);
    } else {
        p[0] = std::uint8_t(v);
        if constexpr (B > 1) p[1] = std::uint8_t(v >> 8);
        if constexpr (B > 2) p[2] = std::uint8_t(v >> 16);
    }
}

// For each mask byte, 8 pixels of B bytes: all ones where the bit is set.
template <std::size_t B>
struct MaskTable {
    std::uint8_t bytes[256][8 * B];
    MaskTable() {
        for (std::size_t m = 0; m < 256; ++m)
            for (std::size_t i = 0; i < 8 * B; ++i) bytes[m][i] = ((m >> (i / B)) & 1) ? 0xFF : 0x00;
    }
};

template <std::size_t B>
const MaskTable<B>& mask_table() {
    static const MaskTable<B> table;
    return table;
}

// n bytes from s to d (not overlapping), short copies inline: most runs are a
// few pixels, where a library call costs more than the copy.
inline void copy_bytes(std::uint8_t* d, const std::uint8_t* s, std::size_t n) {
    if (n > 16) {
        std::memcpy(d, s, n);
    } else if (n >= 8) {
        std::uint64_t a, b;
        std::memcpy(&a, s, 8);
        std::memcpy(&b, s + n - 8, 8);
        std::memcpy(d, &a, 8);
        std::memcpy(d + n - 8, &b, 8);
    } else if (n >= 4) {
        std::uint32_t a, b;
        std::memcpy(&a, s, 4);
        std::memcpy(&b, s + n - 4, 4);
        std::memcpy(d, &a, 4);
        std::memcpy(d + n - 4, &b, 4);
    } else if (n > 0) {
        d[0] = s[0];
        d[n / 2] = s[n / 2];
        d[n - 1] = s[n - 1];
    }
}

// 8 pixels of B bytes held in registers: a 16-byte vector for the first 16
// bytes (if any), a 64-bit word for the rest.
using V16 = std::uint8_t __attribute__((vector_size(16)));

template <std::size_t B>
struct Group {
    V16 v{};
    std::uint64_t w = 0;

    static Group load(const std::uint8_t* p) {
        Group g;
        if constexpr (B >= 2) std::memcpy(&g.v, p, 16);
        if constexpr (B != 2) std::memcpy(&g.w, p + (B >= 2 ? 16 : 0), 8);
        return g;
    }
    void store(std::uint8_t* p) const {
        if constexpr (B >= 2) std::memcpy(p, &v, 16);
        if constexpr (B != 2) std::memcpy(p + (B >= 2 ? 16 : 0), &w, 8);
    }
    Group operator&(const Group& o) const { return {v & o.v, w & o.w}; }
    Group operator^(const Group& o) const { return {v ^ o.v, w ^ o.w}; }
};

// `count` groups of a foreground/background mask at o, one mask byte each:
// the foreground where a bit is set, XORed onto the row above after the first
// row (zero below clear bits on it). Needs a row of at least 8 pixels, so
// nothing read is being written.
template <std::size_t B, bool FirstRow>
inline void mask_groups(std::uint8_t* o, std::size_t row, const std::uint8_t* masks, std::size_t count,
                        const std::uint8_t* fg8, const std::uint8_t (*table)[8 * B]) {
    const Group<B> f = Group<B>::load(fg8);
    for (std::size_t k = 0; k < count; ++k, o += 8 * B) {
        Group<B> g = Group<B>::load(table[masks[k]]) & f;
        if constexpr (!FirstRow) g = g ^ Group<B>::load(o - row);
        g.store(o);
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
const bool has_avx2 = cpu_has_avx2();

// The same for 2-byte pixels, two mask bytes (16 pixels) at a time: each
// pixel's bit is picked out of the broadcast mask word and widened to all
// ones by a compare, so no table is read. Needs a row of at least 16 pixels.
template <bool FirstRow>
[[gnu::target("avx2")]] void mask_pairs_avx2(std::uint8_t* o, std::size_t row, const std::uint8_t* masks,
                                             std::size_t pairs, std::uint32_t fg) {
    const __m256i bits = _mm256_setr_epi16(0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0x40, 0x80, 0x100, 0x200, 0x400, 0x800,
                                           0x1000, 0x2000, 0x4000, short(0x8000));
    const __m256i f = _mm256_set1_epi16(short(fg));
    for (std::size_t k = 0; k < pairs; ++k, o += 32) {
        std::uint16_t m;
        std::memcpy(&m, masks + 2 * k, 2);
        const __m256i set = _mm256_cmpeq_epi16(_mm256_and_si256(_mm256_set1_epi16(short(m)), bits), bits);
        __m256i g = _mm256_and_si256(set, f);
        if constexpr (!FirstRow) g = _mm256_xor_si256(g, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(o - row)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), g);
    }
}
#endif

// The decoder keeps its source and output positions in locals, so that they
// stay in registers across the pixel stores. Every order checks the source
// and the room it needs once, in the order a pixel-by-pixel decoder would
// meet them (so the same failure is reported), then writes without checks.
// Every output byte is written (the tail cleared), so `result` may hold
// anything beforehand.
template <std::size_t B>
void decode_orders(ByteView data, std::uint16_t width, std::uint16_t height, std::uint32_t white, Bytes& result) {
    const std::size_t row = std::size_t(width) * B;
    result.resize(row * height);
    std::uint8_t* const base = result.data();
    std::uint8_t* const limit = base + result.size();
    std::uint8_t* o = base;
    const std::uint8_t* p = data.data();
    const std::uint8_t* const end = p + data.size();
    const bool wide = row >= 8 * B;
#if defined(__x86_64__) && defined(__GNUC__)
    const bool pair_ok = B == 2 && has_avx2 && row >= 32;
#endif
    const std::uint8_t(*const table)[8 * B] = mask_table<B>().bytes;

    std::uint32_t fg = white;
    std::uint8_t fg8[8 * B];  // the foreground 8 times
    auto set_fg = [&](std::uint32_t v) {
        fg = v;
        for (std::size_t i = 0; i < 8; ++i) store<B>(fg8 + i * B, v);
    };
    set_fg(white);
    bool first_line = true;
    bool insert_fg = false;

    auto room = [&](std::size_t pixels) {
        if (pixels * B > std::size_t(limit - o)) out_of_bounds(result.size());
    };
    auto next_byte = [&]() -> std::size_t {
        if (p >= end) exhausted();
        return *p++;
    };
    auto next_pixel = [&] {
        if (std::size_t(end - p) < B) exhausted();
        const std::uint32_t v = load<B>(p);
        p += B;
        return v;
    };
    // Runs are written in whole groups of 8 pixels (or 16 bytes) where the
    // output has room: the few pixels past the run are written again by the
    // orders that follow, or cleared at the end if the data stops first. This
    // keeps the stores few and wide.
    auto spill_ok = [&](std::size_t bytes, std::size_t step) {
        return (bytes + step - 1) / step * step <= std::size_t(limit - o);
    };
    // n pixels of v (room checked).
    auto fill = [&](std::uint32_t v, const std::uint8_t* pattern, std::size_t n) {
        std::uint8_t* const stop = o + n * B;
        if (spill_ok(n * B, 8 * B)) {
            const Group<B> g = Group<B>::load(pattern);
            for (; o < stop; o += 8 * B) g.store(o);
        } else {
            for (; stop - o >= std::ptrdiff_t(8 * B); o += 8 * B) std::memcpy(o, pattern, 8 * B);
            for (; o < stop; o += B) store<B>(o, v);
        }
        o = stop;
    };
    // n pixels of the row above XORed with the foreground (room checked).
    // Forward, so a run longer than a row reads what it wrote; with a row of
    // at least 8 pixels a group never reads what it writes.
    auto xor_above = [&](std::size_t n) {
        std::uint8_t* const stop = o + n * B;
        if (wide) {
            const Group<B> f = Group<B>::load(fg8);
            if (spill_ok(n * B, 8 * B)) {
                for (; o < stop; o += 8 * B) (Group<B>::load(o - row) ^ f).store(o);
                o = stop;
                return;
            }
            for (; stop - o >= std::ptrdiff_t(8 * B); o += 8 * B) (Group<B>::load(o - row) ^ f).store(o);
        }
        for (; o < stop; o += B) store<B>(o, load<B>(o - row) ^ fg);
    };
    // n pixels copied from the row above (room checked). In 16-byte steps
    // when a row holds 16 bytes (a step then only reads what is written),
    // otherwise at most a row at a time.
    auto copy_above = [&](std::size_t n) {
        std::size_t bytes = n * B;
        if (row >= 16 && spill_ok(bytes, 16)) {
            std::uint8_t* const stop = o + bytes;
            for (; o < stop; o += 16) std::memcpy(o, o - row, 16);
            o = stop;
            return;
        }
        while (bytes > 0) {
            const std::size_t chunk = bytes < row ? bytes : row;
            copy_bytes(o, o - row, chunk);
            o += chunk;
            bytes -= chunk;
        }
    };
    // Up to 8 pixels of one mask byte, pixel by pixel (room checked).
    auto mask_pixels = [&](std::uint8_t mask, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i, o += B) {
            const std::uint32_t above = first_line ? 0 : load<B>(o - row);
            store<B>(o, (mask >> i) & 1 ? above ^ fg : above);
        }
    };
    auto fgbg = [&](std::size_t run) {
        const std::size_t whole = run / 8, rest = run % 8;
        if (wide && std::size_t(end - p) >= whole + (rest != 0) && run * B <= std::size_t(limit - o)) {
            std::size_t groups = whole;
#if defined(__x86_64__) && defined(__GNUC__)
            if (B == 2 && pair_ok && groups >= 2) {
                const std::size_t pairs = groups / 2;
                if (first_line) mask_pairs_avx2<true>(o, row, p, pairs, fg);
                else mask_pairs_avx2<false>(o, row, p, pairs, fg);
                o += pairs * 32;
                p += pairs * 2;
                groups -= pairs * 2;
            }
#endif
            if (first_line) mask_groups<B, true>(o, row, p, groups, fg8, table);
            else mask_groups<B, false>(o, row, p, groups, fg8, table);
            o += groups * 8 * B;
            p += groups;
            if (rest) {
                if (spill_ok(8 * B, 8 * B)) {
                    if (first_line) mask_groups<B, true>(o, row, p, 1, fg8, table);
                    else mask_groups<B, false>(o, row, p, 1, fg8, table);
                    o += rest * B;
                    ++p;
                } else {
                    mask_pixels(*p++, rest);
                }
            }
            return;
        }
        // Near the end of the source or the output: byte by byte, so the
        // failure is the one met first.
        while (run > 0) {
            const std::uint8_t mask = std::uint8_t(next_byte());
            const std::size_t n = run < 8 ? run : 8;
            room(n);
            mask_pixels(mask, n);
            run -= n;
        }
    };

    auto mega = [&] {
        std::size_t n = next_byte();
        return n | next_byte() << 8;
    };
    // The two one-byte mask images (8 pixels).
    auto special = [&](std::uint8_t mask) {
        room(8);
        if (!wide) {
            mask_pixels(mask, 8);
            return;
        }
        if (first_line) mask_groups<B, true>(o, row, &mask, 1, fg8, table);
        else mask_groups<B, false>(o, row, &mask, 1, fg8, table);
        o += 8 * B;
    };

    while (p < end) {
        if (first_line && o >= base + row) {
            first_line = false;
            insert_fg = false;
        }
        const std::uint8_t b = *p++;
        // One jump per order on its first byte. Run lengths: regular orders
        // keep 5 bits, lite orders 4 (zero: an extra byte follows), mega
        // orders 16 bits in the next two bytes.
        std::size_t run;
        switch (b) {
        case 0x00: run = next_byte() + 32; goto background;
        case 0x01 ... 0x1F: run = b & 0x1F; goto background;
        case 0xF0: run = mega(); goto background;
        case 0x20: run = next_byte() + 32; goto foreground;
        case 0x21 ... 0x3F: run = b & 0x1F; goto foreground;
        case 0xF1: run = mega(); goto foreground;
        case 0xC0: run = next_byte() + 16; goto set_foreground;
        case 0xC1 ... 0xCF: run = b & 0x0F; goto set_foreground;
        case 0xF6: run = mega(); goto set_foreground;
        case 0x40: run = next_byte() + 1; goto mask_image;
        case 0x41 ... 0x5F: run = std::size_t(b & 0x1F) * 8; goto mask_image;
        case 0xF2: run = mega(); goto mask_image;
        case 0xD0: run = next_byte() + 1; goto set_mask_image;
        case 0xD1 ... 0xDF: run = std::size_t(b & 0x0F) * 8; goto set_mask_image;
        case 0xF7: run = mega(); goto set_mask_image;
        case 0x60: run = next_byte() + 32; goto color;
        case 0x61 ... 0x7F: run = b & 0x1F; goto color;
        case 0xF3: run = mega(); goto color;
        case 0x80: run = next_byte() + 32; goto copy;
        case 0x81 ... 0x9F: run = b & 0x1F; goto copy;
        case 0xF4: run = mega(); goto copy;
        case 0xE0: run = next_byte() + 16; goto dither;
        case 0xE1 ... 0xEF: run = b & 0x0F; goto dither;
        case 0xF8: run = mega(); goto dither;
        case 0xF9: special(0x03); break;
        case 0xFA: special(0x05); break;
        case 0xFD:
            room(1);
            store<B>(o, white);
            o += B;
            break;
        case 0xFE:
            room(1);
            store<B>(o, 0);
            o += B;
            break;
        case 0xA0 ... 0xBF: fail(RdpError::Protocol, "invalid RLE code: 0x{:x}", b >> 5);
        default: fail(RdpError::Protocol, "invalid RLE code: 0x{:x}", b);
        }
        insert_fg = false;
        continue;

    background:
        if (insert_fg) {
            room(1);
            store<B>(o, first_line ? fg : load<B>(o - row) ^ fg);
            o += B;
            if (run > 0) --run;
        }
        room(run);
        if (first_line) {
            static constexpr std::uint8_t black[8 * B] = {};
            fill(0, black, run);
        } else {
            copy_above(run);
        }
        insert_fg = true;
        continue;

    set_foreground:
        set_fg(next_pixel());
    foreground:
        room(run);
        if (first_line) fill(fg, fg8, run);
        else xor_above(run);
        insert_fg = false;
        continue;

    set_mask_image:
        set_fg(next_pixel());
    mask_image:
        fgbg(run);
        insert_fg = false;
        continue;

    color: {
        const std::uint32_t v = next_pixel();
        room(run);
        std::uint8_t pattern[8 * B];
        for (std::size_t i = 0; i < 8; ++i) store<B>(pattern + i * B, v);
        fill(v, pattern, run);
        insert_fg = false;
        continue;
    }

    copy: {
        // Same failure as pixel by pixel: whichever limit is met first.
        const std::size_t avail = std::size_t(end - p) / B;
        const std::size_t space = std::size_t(limit - o) / B;
        if (run > avail || run > space) {
            if (avail <= space) exhausted();
            out_of_bounds(result.size());
        }
        const std::size_t bytes = run * B;
        if (spill_ok(bytes, 16) && std::size_t(end - p) >= (bytes + 15) / 16 * 16) {
            for (std::size_t i = 0; i < bytes; i += 16) std::memcpy(o + i, p + i, 16);
        } else {
            copy_bytes(o, p, bytes);
        }
        o += bytes;
        p += bytes;
        insert_fg = false;
        continue;
    }

    dither: {
        const std::uint32_t x = next_pixel();
        const std::uint32_t y = next_pixel();
        room(2 * run);
        for (std::size_t i = 0; i < run; ++i, o += 2 * B) {
            store<B>(o, x);
            store<B>(o + B, y);
        }
        insert_fg = false;
        continue;
    }
    }
    // Data that ends early leaves the rest black.
    std::memset(o, 0, std::size_t(limit - o));
}

}  // namespace

void decompress_into(ByteView data, std::uint16_t width, std::uint16_t height, std::uint16_t bpp_bits, Bytes& out) {
    try {
        std::size_t bpp = 0;
        std::uint32_t white = 0;
        switch (bpp_bits) {
        case 8: bpp = 1; white = 0xFF; break;
        case 15: bpp = 2; white = 0x7FFF; break;
        case 16: bpp = 2; white = 0xFFFF; break;
        case 24: bpp = 3; white = 0xFFFFFF; break;
        case 32: fail(RdpError::Unsupported, "unsupported RLE color depth: {}", bpp_bits);
        default: fail(RdpError::Unsupported, "unsupported bitmap color depth: {}", bpp_bits);
        }
        if (width == 0 || height == 0) fail(RdpError::Protocol, "RLE bitmap size is zero");
        check_bitmap_size("RLE", width, height);
        switch (bpp) {
        case 1: decode_orders<1>(data, width, height, white, out); break;
        case 2: decode_orders<2>(data, width, height, white, out); break;
        default: decode_orders<3>(data, width, height, white, out); break;
        }
    } catch (...) {
        out.clear();  // no partly decoded bitmap is left behind
        throw;
    }
}

Bytes decompress(ByteView data, std::uint16_t width, std::uint16_t height, std::uint16_t bpp) {
    Bytes out;
    decompress_into(data, width, height, bpp, out);
    return out;
}

}  // namespace velmora::rdp::interleaved
