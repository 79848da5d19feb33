#include "protocol/rdp/codec/interleaved.hpp"

#include <cstring>

#include "protocol/rdp/codec/color.hpp"
#include "protocol/rdp/core/error.hpp"

namespace velmora::rdp::interleaved {
namespace {

[[noreturn]] void exhausted() { fail(RdpError::Underrun, "RLE source data exhausted"); }
[[noreturn]] void out_of_bounds(std::size_t size) {
    fail(RdpError::Protocol, "RLE output out of bounds: {} bytes", size);
}
[[noreturn]] void no_previous_row() {
    fail(RdpError::Protocol, "RLE references a previous scanline that does not exist");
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

template <std::size_t B>
struct SourceCursor {
    const std::uint8_t* p;
    const std::uint8_t* end;

    bool done() const { return p >= end; }
    std::uint8_t read_u8() {
        if (p >= end) exhausted();
        return *p++;
    }
    void skip() {
        if (p >= end) exhausted();
        ++p;
    }
    std::uint32_t read_pixel() {
        if (std::size_t(end - p) < B) exhausted();
        const std::uint32_t v = load<B>(p);
        p += B;
        return v;
    }
};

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

// Eight pixels of value v, as B 64-bit words.
template <std::size_t B>
inline void repeat8(std::uint32_t v, std::uint64_t (&words)[B]) {
    std::uint8_t bytes[8 * B];
    for (std::size_t i = 0; i < 8; ++i) store<B>(bytes + i * B, v);
    std::memcpy(words, bytes, 8 * B);
}

// The output and the write position. Every order checks its room once, then
// writes without further checks.
template <std::size_t B>
struct RleContext {
    Bytes out;
    std::size_t pos = 0;
    std::size_t row_delta = 0;

    std::size_t room() const { return (out.size() - pos) / B; }
    void reserve(std::size_t n) const {
        if (n > room()) out_of_bounds(out.size());
    }
    void write_pixel(std::uint32_t v) {
        reserve(1);
        store<B>(out.data() + pos, v);
        pos += B;
    }
    // n pixels copied from the row above; the source may overlap what is being
    // written once n passes a row, so copy at most a row at a time.
    void copy_above(std::size_t n) {
        if (pos < row_delta) no_previous_row();
        reserve(n);
        std::size_t bytes = n * B;
        while (bytes > 0) {
            const std::size_t chunk = bytes < row_delta ? bytes : row_delta;
            std::memcpy(out.data() + pos, out.data() + pos - row_delta, chunk);
            pos += chunk;
            bytes -= chunk;
        }
    }
    void fill(std::uint32_t v, std::size_t n) {
        reserve(n);
        std::uint8_t* o = out.data() + pos;
        if constexpr (B == 1) {
            std::memset(o, int(v & 0xFF), n);
        } else {
            // Eight pixels (B words) a step, then the odd pixels.
            std::uint64_t pattern[B];
            repeat8(v, pattern);
            std::size_t i = 0;
            for (; i + 8 <= n; i += 8, o += 8 * B) std::memcpy(o, pattern, 8 * B);
            for (; i < n; ++i, o += B) store<B>(o, v);
        }
        pos += n * B;
    }
    // n pixels of the row above each XORed with v (a foreground run after the
    // first row). Forward order, so a run longer than a row reads what it wrote.
    void xor_above(std::uint32_t v, std::size_t n) {
        if (pos < row_delta) no_previous_row();
        reserve(n);
        std::uint8_t* o = out.data() + pos;
        const std::uint8_t* a = o - row_delta;
        std::size_t i = 0;
        if (row_delta >= 8 * B) {
            // Eight pixels a step: a group never reads what it writes.
            std::uint64_t pattern[B];
            repeat8(v, pattern);
            for (; i + 8 <= n; i += 8, o += 8 * B, a += 8 * B)
                for (std::size_t w = 0; w < B; ++w) {
                    std::uint64_t x;
                    std::memcpy(&x, a + 8 * w, 8);
                    x ^= pattern[w];
                    std::memcpy(o + 8 * w, &x, 8);
                }
        }
        for (; i < n; ++i, o += B, a += B) store<B>(o, load<B>(a) ^ v);
        pos += n * B;
    }
    std::uint32_t read_above() const {
        if (pos < row_delta) no_previous_row();
        reserve(1);
        return load<B>(out.data() + pos - row_delta);
    }
    // Up to 8 pixels of a foreground/background mask, least significant bit first.
    // fg8 is the foreground repeated 8 times.
    void write_fgbg(std::uint8_t mask, std::uint32_t fg, const std::uint8_t* fg8, std::size_t count, bool first_line) {
        if (!first_line && pos < row_delta) no_previous_row();
        if (row_delta >= 8 * B && count <= room()) {
            // All 8 pixels made through the table (no per-pixel branches), the
            // first count kept.
            const std::uint8_t* m = mask_table<B>().bytes[mask];
            std::uint8_t* o = out.data() + pos;
            std::uint8_t group[8 * B];
            for (std::size_t w = 0; w < B; ++w) {
                std::uint64_t v = 0, f, k;
                if (!first_line) std::memcpy(&v, o - row_delta + 8 * w, 8);
                std::memcpy(&f, fg8 + 8 * w, 8);
                std::memcpy(&k, m + 8 * w, 8);
                v ^= f & k;
                std::memcpy(group + 8 * w, &v, 8);
            }
            std::memcpy(o, group, count * B);
            pos += count * B;
            return;
        }
        if (count > room()) {
            // Pixel by pixel, so the failure comes where the data runs out.
            for (std::size_t i = 0; i < count; ++i) {
                const bool set = (mask >> i) & 1;
                const std::uint32_t above = first_line ? 0 : read_above();
                write_pixel(set ? above ^ fg : above);
            }
            return;
        }
        std::uint8_t* o = out.data() + pos;
        if (first_line) {
            // Clear bits stay 0: the buffer starts zeroed and the first row is written once.
            for (std::size_t i = 0; i < count; ++i, o += B)
                if ((mask >> i) & 1) store<B>(o, fg);
        } else {
            const std::uint8_t* a = o - row_delta;
            for (std::size_t i = 0; i < count; ++i, o += B, a += B) {
                const std::uint32_t m = 0u - ((mask >> i) & 1u);
                store<B>(o, load<B>(a) ^ (fg & m));
            }
        }
        pos += count * B;
    }
};

// `count` whole mask bytes of 8 pixels each, written at `o`: the foreground
// where a bit is set, XORed onto the row above after the first row (zero
// below clear bits on it). The caller has checked the room, the source and
// that a row holds at least 8 pixels, so no group reads what it writes.
template <std::size_t B>
void fgbg_bytes(std::uint8_t* o, std::size_t row_delta, const std::uint8_t* masks, std::size_t count,
                const std::uint8_t* fg8, bool first_line) {
    const auto& table = mask_table<B>().bytes;
    std::uint64_t f[B];
    std::memcpy(f, fg8, 8 * B);
    if (first_line) {
        for (std::size_t k = 0; k < count; ++k, o += 8 * B) {
            const std::uint8_t* m = table[masks[k]];
            for (std::size_t w = 0; w < B; ++w) {
                std::uint64_t mw;
                std::memcpy(&mw, m + 8 * w, 8);
                mw &= f[w];
                std::memcpy(o + 8 * w, &mw, 8);
            }
        }
        return;
    }
    for (std::size_t k = 0; k < count; ++k, o += 8 * B) {
        const std::uint8_t* m = table[masks[k]];
        for (std::size_t w = 0; w < B; ++w) {
            std::uint64_t mw, a;
            std::memcpy(&mw, m + 8 * w, 8);
            std::memcpy(&a, o - row_delta + 8 * w, 8);
            a ^= mw & f[w];
            std::memcpy(o + 8 * w, &a, 8);
        }
    }
}

std::uint32_t order_code(std::uint8_t b) {
    if (b < 0xC0) return b >> 5;
    if (b < 0xF0) return b >> 4;
    return b;
}

// Run length of an order; moves the cursor past the order header.
template <std::size_t B>
inline __attribute__((always_inline)) std::size_t extract_run_length(std::uint32_t code, SourceCursor<B>& src) {
    const std::uint8_t b = src.read_u8();
    switch (code) {
    case 0: case 1: case 3: case 4:
        return (b & 0x1F) ? (b & 0x1F) : std::size_t(src.read_u8()) + 32;
    case 2:
        return (b & 0x1F) ? std::size_t(b & 0x1F) * 8 : std::size_t(src.read_u8()) + 1;
    case 0xC: case 0xE:
        return (b & 0x0F) ? (b & 0x0F) : std::size_t(src.read_u8()) + 16;
    case 0xD:
        return (b & 0x0F) ? std::size_t(b & 0x0F) * 8 : std::size_t(src.read_u8()) + 1;
    default: {
        std::size_t lo = src.read_u8();
        return lo | (std::size_t(src.read_u8()) << 8);
    }
    }
}

template <std::size_t B>
Bytes decode_orders(ByteView data, std::uint16_t width, std::uint16_t height, std::uint32_t white) {
    RleContext<B> ctx;
    ctx.row_delta = std::size_t(width) * B;
    ctx.out.assign(ctx.row_delta * height, 0);
    SourceCursor<B> src{data.data(), data.data() + data.size()};

    std::uint32_t fg = white;
    bool first_line = true;
    bool insert_fg = false;

    // A foreground run: plain foreground on the first row, above ^ foreground after it.
    auto fg_run = [&](std::size_t run) {
        if (first_line) ctx.fill(fg, run);
        else ctx.xor_above(fg, run);
    };
    std::uint8_t fg8[8 * B];
    auto set_fg8 = [&] {
        for (std::size_t i = 0; i < 8; ++i) store<B>(fg8 + i * B, fg);
    };
    set_fg8();
    auto fgbg_image = [&](std::size_t run) {
        const std::size_t whole = run / 8;
        // Whole mask bytes in one tight loop when neither the source nor the
        // output can run out inside the order (so no failure moves); what is
        // left, and narrow rows, take the per-byte path below.
        if (whole > 0 && ctx.row_delta >= 8 * B && std::size_t(src.end - src.p) >= whole && ctx.room() >= run &&
            (first_line || ctx.pos >= ctx.row_delta)) {
            fgbg_bytes<B>(ctx.out.data() + ctx.pos, ctx.row_delta, src.p, whole, fg8, first_line);
            src.p += whole;
            ctx.pos += whole * 8 * B;
            run -= whole * 8;
        }
        while (run > 0) {
            const std::size_t n = run < 8 ? run : 8;
            ctx.write_fgbg(src.read_u8(), fg, fg8, n, first_line);
            run -= n;
        }
    };

    while (!src.done()) {
        if (first_line && ctx.pos >= ctx.row_delta) {
            first_line = false;
            insert_fg = false;
        }
        const std::uint8_t b = *src.p;
        const std::uint32_t code = order_code(b);
        bool background = false;
        switch (code) {
        case 0: case 0xF0: {
            std::size_t run = extract_run_length(code, src);
            if (insert_fg) {
                ctx.write_pixel(first_line ? fg : ctx.read_above() ^ fg);
                if (run > 0) --run;
            }
            if (first_line) {
                ctx.fill(0, run);
            } else if (run > 0) {
                ctx.copy_above(run);
            }
            background = true;
            break;
        }
        case 1: case 0xF1: case 0xC: case 0xF6: {
            std::size_t run = extract_run_length(code, src);
            if (code == 0xC || code == 0xF6) {
                fg = src.read_pixel();
                set_fg8();
            }
            fg_run(run);
            break;
        }
        case 2: case 0xF2: case 0xD: case 0xF7: {
            std::size_t run = extract_run_length(code, src);
            if (code == 0xD || code == 0xF7) {
                fg = src.read_pixel();
                set_fg8();
            }
            fgbg_image(run);
            break;
        }
        case 3: case 0xF3: {
            std::size_t run = extract_run_length(code, src);
            ctx.fill(src.read_pixel(), run);
            break;
        }
        case 4: case 0xF4: {
            std::size_t run = extract_run_length(code, src);
            // Same failure as pixel by pixel: whichever limit is met first.
            const std::size_t avail = std::size_t(src.end - src.p) / B;
            const std::size_t room = ctx.room();
            if (run > avail || run > room) {
                if (avail <= room) exhausted();
                ctx.reserve(run);
            }
            std::memcpy(ctx.out.data() + ctx.pos, src.p, run * B);
            ctx.pos += run * B;
            src.p += run * B;
            break;
        }
        case 0xE: case 0xF8: {
            std::size_t run = extract_run_length(code, src);
            const std::uint32_t a = src.read_pixel();
            const std::uint32_t c = src.read_pixel();
            if (run > ctx.room() / 2) out_of_bounds(ctx.out.size());
            std::uint8_t* o = ctx.out.data() + ctx.pos;
            for (std::size_t i = 0; i < run; ++i, o += 2 * B) {
                store<B>(o, a);
                store<B>(o + B, c);
            }
            ctx.pos += 2 * run * B;
            break;
        }
        case 0xF9: case 0xFA:
            src.skip();
            ctx.write_fgbg(code == 0xF9 ? 0x03 : 0x05, fg, fg8, 8, first_line);
            break;
        case 0xFD:
            src.skip();
            ctx.write_pixel(white);
            break;
        case 0xFE:
            src.skip();
            ctx.write_pixel(0);
            break;
        default:
            fail(RdpError::Protocol, "invalid RLE code: 0x{:x}", code);
        }
        insert_fg = background;
    }
    return std::move(ctx.out);
}

}  // namespace

Bytes decompress(ByteView data, std::uint16_t width, std::uint16_t height, std::uint16_t bpp_bits) {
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
    case 1: return decode_orders<1>(data, width, height, white);
    case 2: return decode_orders<2>(data, width, height, white);
    default: return decode_orders<3>(data, width, height, white);
    }
}

}  // namespace velmora::rdp::interleaved
