#include "protocol/rdp/codec/interleaved.hpp"

#include <cstring>

#include "protocol/rdp/codec/color.hpp"
#include "protocol/rdp/core/error.hpp"

namespace velmora::rdp::interleaved {
namespace {

[[noreturn]] void exhausted() { fail(RdpError::Underrun, "RLE source data exhausted"); }

struct SourceCursor {
    const std::uint8_t* p;
    const std::uint8_t* end;
    std::size_t bpp;

    bool done() const { return p >= end; }
    std::uint8_t read_u8() {
        if (p >= end) exhausted();
        return *p++;
    }
    void skip() {
        if (p >= end) exhausted();
        ++p;
    }
    std::uint8_t peek_at() const {
        if (end - p < 2) exhausted();
        return p[1];
    }
    std::uint32_t read_pixel() {
        if (std::size_t(end - p) < bpp) exhausted();
        std::uint32_t v = p[0];
        if (bpp > 1) v |= std::uint32_t(p[1]) << 8;
        if (bpp > 2) v |= std::uint32_t(p[2]) << 16;
        p += bpp;
        return v;
    }
};

struct RleContext {
    Bytes out;
    std::size_t pos = 0;
    std::size_t bpp;
    std::size_t row_delta;

    void write_pixel(std::uint32_t v) {
        if (out.size() - pos < bpp) fail(RdpError::Protocol, "RLE output out of bounds: {} bytes", out.size());
        std::uint8_t* o = out.data() + pos;
        o[0] = std::uint8_t(v);
        if (bpp > 1) o[1] = std::uint8_t(v >> 8);
        if (bpp > 2) o[2] = std::uint8_t(v >> 16);
        pos += bpp;
    }
    // Room for n more pixels, checked once for a whole run.
    void reserve(std::size_t n) const {
        if (n > (out.size() - pos) / bpp) fail(RdpError::Protocol, "RLE output out of bounds: {} bytes", out.size());
    }
    // n pixels copied from the row above; the source may overlap what is being
    // written once n passes a row, so copy at most a row at a time.
    void copy_above(std::size_t n) {
        if (pos < row_delta) fail(RdpError::Protocol, "RLE references a previous scanline that does not exist");
        reserve(n);
        std::size_t bytes = n * bpp;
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
        if (bpp == 1) {
            std::memset(o, int(v & 0xFF), n);
        } else {
            for (std::size_t i = 0; i < n; ++i, o += bpp) {
                o[0] = std::uint8_t(v);
                o[1] = std::uint8_t(v >> 8);
                if (bpp > 2) o[2] = std::uint8_t(v >> 16);
            }
        }
        pos += n * bpp;
    }
    std::uint32_t read_above() const {
        if (pos < row_delta) fail(RdpError::Protocol, "RLE references a previous scanline that does not exist");
        if (out.size() - pos < bpp) fail(RdpError::Protocol, "RLE output out of bounds: {} bytes", out.size());
        const std::uint8_t* a = out.data() + pos - row_delta;
        std::uint32_t v = a[0];
        if (bpp > 1) v |= std::uint32_t(a[1]) << 8;
        if (bpp > 2) v |= std::uint32_t(a[2]) << 16;
        return v;
    }
    // Up to 8 pixels of a foreground/background mask, least significant bit first.
    void write_fgbg(std::uint8_t mask, std::uint32_t fg, std::size_t count, bool first_line) {
        if (!first_line && pos < row_delta)
            fail(RdpError::Protocol, "RLE references a previous scanline that does not exist");
        if (count > (out.size() - pos) / bpp) {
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
            for (std::size_t i = 0; i < count; ++i, o += bpp)
                if ((mask >> i) & 1) {
                    o[0] = std::uint8_t(fg);
                    if (bpp > 1) o[1] = std::uint8_t(fg >> 8);
                    if (bpp > 2) o[2] = std::uint8_t(fg >> 16);
                }  // clear bits stay 0: the buffer starts zeroed and the first row is written once
        } else {
            const std::uint8_t* a = o - row_delta;
            const std::uint8_t f0 = std::uint8_t(fg), f1 = std::uint8_t(fg >> 8), f2 = std::uint8_t(fg >> 16);
            for (std::size_t i = 0; i < count; ++i, o += bpp, a += bpp) {
                const std::uint8_t m = std::uint8_t(-((mask >> i) & 1));
                o[0] = a[0] ^ (f0 & m);
                if (bpp > 1) o[1] = a[1] ^ (f1 & m);
                if (bpp > 2) o[2] = a[2] ^ (f2 & m);
            }
        }
        pos += count * bpp;
    }
};

std::uint32_t order_code(std::uint8_t b) {
    if (b < 0xC0) return b >> 5;
    if (b < 0xF0) return b >> 4;
    return b;
}

}  // namespace

// Run length of an order; moves the cursor past the order header.
std::size_t extract_run_length(std::uint32_t code, SourceCursor& src) {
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

    RleContext ctx;
    ctx.bpp = bpp;
    ctx.row_delta = std::size_t(width) * bpp;
    ctx.out.assign(ctx.row_delta * height, 0);
    SourceCursor src{data.data(), data.data() + data.size(), bpp};

    std::uint32_t fg = white;
    bool first_line = true;
    bool insert_fg = false;

    auto fg_pixel = [&]() { return first_line ? fg : ctx.read_above() ^ fg; };
    auto fgbg_image = [&](std::size_t run) {
        while (run > 0) {
            const std::size_t n = run < 8 ? run : 8;
            ctx.write_fgbg(src.read_u8(), fg, n, first_line);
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
                ctx.write_pixel(fg_pixel());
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
            if (code == 0xC || code == 0xF6) fg = src.read_pixel();
            for (; run > 0; --run) ctx.write_pixel(fg_pixel());
            break;
        }
        case 2: case 0xF2: case 0xD: case 0xF7: {
            std::size_t run = extract_run_length(code, src);
            if (code == 0xD || code == 0xF7) fg = src.read_pixel();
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
            const std::size_t avail = std::size_t(src.end - src.p) / bpp;
            const std::size_t room = (ctx.out.size() - ctx.pos) / bpp;
            if (run > avail || run > room) {
                if (avail <= room) exhausted();
                ctx.reserve(run);
            }
            std::memcpy(ctx.out.data() + ctx.pos, src.p, run * bpp);
            ctx.pos += run * bpp;
            src.p += run * bpp;
            break;
        }
        case 0xE: case 0xF8: {
            std::size_t run = extract_run_length(code, src);
            const std::uint32_t a = src.read_pixel();
            const std::uint32_t c = src.read_pixel();
            for (; run > 0; --run) {
                ctx.write_pixel(a);
                ctx.write_pixel(c);
            }
            break;
        }
        case 0xF9: case 0xFA:
            src.skip();
            ctx.write_fgbg(code == 0xF9 ? 0x03 : 0x05, fg, 8, first_line);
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

}  // namespace velmora::rdp::interleaved
