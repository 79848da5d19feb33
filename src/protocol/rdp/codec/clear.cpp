#include "protocol/rdp/codec/clear.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "protocol/rdp/codec/nsc.hpp"

namespace velmora::rdp::clear {

namespace {

constexpr std::size_t MAX_GLYPH_PIXELS = 1048576;
constexpr std::size_t MAX_VBAR_HEIGHT = 52;

std::uint32_t rgba(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a = 0xFF) {
    return std::uint32_t(r) | (std::uint32_t(g) << 8) | (std::uint32_t(b) << 16) | (std::uint32_t(a) << 24);
}

// B, G, R on the wire.
std::uint32_t read_bgr(ReadCursor& c) {
    const std::uint8_t b = c.read_u8(), g = c.read_u8(), r = c.read_u8();
    return rgba(r, g, b);
}

std::uint64_t read_run(ReadCursor& c) {
    std::uint64_t run = c.read_u8();
    if (run == 0xFF) {
        run = c.read_u16_le();
        if (run == 0xFFFF) run = c.read_u32_le();
    }
    return run;
}

void residual(ByteView data, Target& t, const Rect& rect) {
    const std::size_t w = rect.width(), h = rect.height(), total = w * h;
    std::vector<std::uint32_t> block(total, 0);
    ReadCursor c(data);
    std::size_t i = 0;
    while (c.remaining() > 0) {
        const std::uint32_t colour = read_bgr(c);
        const std::uint64_t run = read_run(c);
        if (run > total - i)
            fail(RdpError::Protocol, "ClearCodec residual run out of bounds: {}+{} exceeds {}", i, run, total);
        std::fill_n(block.begin() + std::ptrdiff_t(i), run, colour);
        i += std::size_t(run);
    }
    if (i != total) fail(RdpError::Protocol, "ClearCodec residual coverage incomplete: {} expected {}", i, total);
    t.blit(rect.left, rect.top, reinterpret_cast<const std::uint8_t*>(block.data()), w * 4, std::uint32_t(w),
           std::uint32_t(h));
}

void bands(ClearContext& ctx, ByteView data, Target& t, const Rect& rect) {
    ReadCursor c(data);
    const std::size_t w = rect.width(), h = rect.height();
    while (c.remaining() >= 11) {
        const std::uint16_t x0 = c.read_u16_le(), x1 = c.read_u16_le(), y0 = c.read_u16_le(), y1 = c.read_u16_le();
        const std::uint32_t background = read_bgr(c);
        if (x1 < x0 || y1 < y0)
            fail(RdpError::Protocol, "ClearCodec invalid band coordinates: ({},{})-({},{})", x0, y0, x1, y1);
        const std::size_t height = std::size_t(y1) - y0 + 1;
        if (height > MAX_VBAR_HEIGHT) fail(RdpError::Protocol, "ClearCodec vbar height out of range: {}", height);
        for (std::size_t column = 0; column <= std::size_t(x1 - x0); ++column) {
            const std::uint16_t header = c.read_u16_le();
            std::vector<std::uint32_t>* bar;
            if (header < 0x4000) {
                const std::size_t y_on = header & 0xFF, y_off = (header >> 8) & 0x3F;
                if (y_off < y_on) fail(RdpError::Protocol, "ClearCodec invalid short vbar range: {} < {}", y_off, y_on);
                auto& short_bar = ctx.short_vbars[ctx.short_vbar_cursor];
                short_bar.resize(y_off - y_on);
                for (auto& p : short_bar) p = read_bgr(c);
                ctx.short_vbar_cursor = (ctx.short_vbar_cursor + 1) % ClearContext::SHORT_VBARS;
                bar = &ctx.vbars[ctx.vbar_cursor];
                *bar = compose_vbar(height, y_on, short_bar, background);
                ctx.vbar_cursor = (ctx.vbar_cursor + 1) % ClearContext::VBARS;
            } else if (header < 0x8000) {
                const std::size_t index = header & 0x3FFF;
                const std::size_t y_on = c.read_u8();
                bar = &ctx.vbars[ctx.vbar_cursor];
                *bar = compose_vbar(height, y_on, ctx.short_vbars[index], background);
                ctx.vbar_cursor = (ctx.vbar_cursor + 1) % ClearContext::VBARS;
            } else {
                bar = &ctx.vbars[header & 0x7FFF];
                if (bar->empty()) bar->assign(height, rgba(0, 0, 0));
            }
            bar->resize(height, 0);
            if (column >= w) continue;
            const std::size_t x = std::size_t(rect.left) + x0 + column;
            if (x >= t.width) fail(RdpError::Protocol, "ClearCodec band column out of bounds: {} exceeds {}", x, t.width);
            const std::size_t rows = std::min(h, height);
            for (std::size_t k = 0; k < rows; ++k) {
                const std::size_t y = std::size_t(rect.top) + y0 + k;
                if (y >= t.height) fail(RdpError::Protocol, "ClearCodec band row out of bounds: {} exceeds {}", y, t.height);
                std::memcpy(t.pixels + y * t.stride + x * 4, &(*bar)[k], 4);
            }
        }
    }
}

void rlex(ByteView data, Target& t, std::size_t bx, std::size_t by, std::size_t bw, std::size_t bh) {
    ReadCursor c(data);
    const std::size_t count = c.read_u8();
    if (count == 0 || count > 127) fail(RdpError::Protocol, "ClearCodec RLEX invalid palette count: {}", count);
    std::uint32_t palette[127];
    for (std::size_t i = 0; i < count; ++i) palette[i] = read_bgr(c);
    const unsigned bits = count <= 2 ? 1 : unsigned(std::bit_width(count - 1));
    const std::size_t total = bw * bh;
    std::size_t i = 0;
    auto put = [&](std::uint32_t colour) {
        const std::size_t x = bx + i % bw, y = by + i / bw;
        std::memcpy(t.pixels + y * t.stride + x * 4, &colour, 4);
        ++i;
    };
    while (c.remaining() > 0) {
        const std::uint8_t b = c.read_u8();
        const std::uint8_t stop = std::uint8_t(b & ((1u << bits) - 1));
        const std::uint8_t depth = std::uint8_t(b >> bits);
        const std::uint8_t start = std::uint8_t(stop - depth);
        const std::uint64_t run = read_run(c);
        if (start >= count || stop >= count)
            fail(RdpError::Protocol, "ClearCodec RLEX palette index out of range: {}..{} exceeds {}", start, stop, count);
        if (run > total - i) fail(RdpError::Protocol, "ClearCodec RLEX run out of bounds: {}+{} exceeds {}", i, run, total);
        for (std::uint64_t k = 0; k < run; ++k) put(palette[start]);
        if (std::size_t(depth) + 1 > total - i)
            fail(RdpError::Protocol, "ClearCodec RLEX gradient out of bounds: {}+{} exceeds {}", i, depth + 1, total);
        for (std::size_t k = 0; k <= depth; ++k) put(palette[start + k]);
    }
    if (i != total) fail(RdpError::Protocol, "ClearCodec RLEX coverage incomplete: {} expected {}", i, total);
}

void subcodecs(ByteView data, Target& t, const Rect& rect) {
    ReadCursor c(data);
    while (c.remaining() >= 13) {
        const std::uint16_t x = c.read_u16_le(), y = c.read_u16_le(), bw = c.read_u16_le(), bh = c.read_u16_le();
        const std::uint32_t length = c.read_u32_le();
        const std::uint8_t id = c.read_u8();
        ByteView body = c.read_slice(length);
        const std::size_t sx = std::size_t(rect.left) + x, sy = std::size_t(rect.top) + y;
        if (sx + bw > t.width || sy + bh > t.height)
            fail(RdpError::Protocol, "ClearCodec subcodec block out of bounds: ({},{}) {}x{}", sx, sy, bw, bh);
        if (std::size_t(x) + bw > rect.width() || std::size_t(y) + bh > rect.height())
            fail(RdpError::Protocol, "ClearCodec subcodec block exceeds bitmap: ({},{}) {}x{}", x, y, bw, bh);
        switch (id) {
        case 0: {
            const std::size_t need = std::size_t(bw) * bh * 3;
            if (length != need) fail(RdpError::Protocol, "ClearCodec raw subcodec length mismatch: {} expected {}", length, need);
            std::vector<std::uint32_t> block(std::size_t(bw) * bh);
            for (std::size_t i = 0; i < block.size(); ++i)
                block[i] = rgba(body[i * 3 + 2], body[i * 3 + 1], body[i * 3]);
            t.blit(std::uint32_t(sx), std::uint32_t(sy), reinterpret_cast<const std::uint8_t*>(block.data()),
                   std::size_t(bw) * 4, bw, bh);
            break;
        }
        case 1: {
            Bytes pixels = nsc::decode(body, bw, bh);
            t.blit(std::uint32_t(sx), std::uint32_t(sy), pixels.data(), std::size_t(bw) * 4, bw, bh);
            break;
        }
        case 2: rlex(body, t, sx, sy, bw, bh); break;
        default: fail(RdpError::Unsupported, "ClearCodec unknown subcodec: {}", id);
        }
    }
}

}  // namespace

std::uint32_t Target::read_pixel(std::uint32_t x, std::uint32_t y) const {
    std::uint32_t p;
    std::memcpy(&p, pixels + std::size_t(y) * stride + std::size_t(x) * 4, 4);
    return p;
}

void Target::blit(std::uint32_t x, std::uint32_t y, const std::uint8_t* block, std::size_t block_stride,
                  std::uint32_t w, std::uint32_t h) {
    if (x >= width || y >= height) return;
    const std::size_t cw = std::min(w, width - x), ch = std::min(h, height - y);
    for (std::size_t i = 0; i < ch; ++i)
        std::memcpy(pixels + (y + i) * stride + std::size_t(x) * 4, block + i * block_stride, cw * 4);
}

std::vector<std::uint32_t> compose_vbar(std::size_t height, std::size_t y_on, const std::vector<std::uint32_t>& short_vbar,
                                        std::uint32_t background) {
    std::vector<std::uint32_t> bar;
    bar.reserve(height);
    bar.insert(bar.end(), std::min(y_on, height), background);
    for (std::size_t i = 0; i < short_vbar.size() && bar.size() < height; ++i) bar.push_back(short_vbar[i]);
    bar.resize(height, background);
    return bar;
}

void decode(ClearContext& ctx, ByteView data, std::uint8_t* pixels, std::size_t length, std::size_t stride,
            const Rect& rect, std::uint32_t surface_width, std::uint32_t surface_height) {
    if (surface_width < rect.left || surface_height < rect.top)
        fail(RdpError::Protocol, "ClearCodec destination out of bounds: ({},{}) exceeds {}x{}", rect.left, rect.top,
             surface_width, surface_height);
    if (length < std::size_t(surface_height) * stride)
        fail(RdpError::Protocol, "ClearCodec destination buffer too small: need {} have {}",
             std::size_t(surface_height) * stride, length);
    Target t{pixels, length, stride, surface_width, surface_height};
    ReadCursor c(data);
    const std::uint8_t flags = c.read_u8();
    const std::uint8_t sequence = c.read_u8();
    if (sequence != ctx.expected_sequence && ctx.expected_sequence != 0)
        fail(RdpError::Protocol, "ClearCodec sequence mismatch: {} expected {}", sequence, ctx.expected_sequence);
    ctx.expected_sequence = std::uint8_t(sequence + 1);
    if (flags & 0x04) ctx.vbar_cursor = ctx.short_vbar_cursor = 0;
    if ((flags & 3) == 2) fail(RdpError::Protocol, "ClearCodec invalid glyph flags: 0x{:02x}", flags);
    const std::size_t w = rect.width(), h = rect.height();
    std::size_t glyph = 0;
    if (flags & 0x01) {
        if (w * h > MAX_GLYPH_PIXELS) fail(RdpError::Protocol, "ClearCodec glyph too large: {}x{}", w, h);
        glyph = c.read_u16_le();
        if (glyph >= ClearContext::GLYPHS) fail(RdpError::Protocol, "ClearCodec glyph index out of range: {}", glyph);
        if (flags & 0x02) {
            const Bytes& entry = ctx.glyphs[glyph];
            if (entry.empty()) fail(RdpError::Protocol, "ClearCodec glyph cache entry is empty: {}", glyph);
            if (entry.size() < w * h * 4)
                fail(RdpError::Protocol, "ClearCodec glyph cache entry too small: need {} have {}", w * h * 4, entry.size());
            t.blit(rect.left, rect.top, entry.data(), w * 4, std::uint32_t(w), std::uint32_t(h));
        } else if (w == 0 || h == 0) {
            fail(RdpError::Protocol, "ClearCodec glyph size is zero: {}x{}", w, h);
        }
    }
    if (c.remaining() < 12) {
        if ((flags & 3) == 3) return;
        fail(RdpError::Protocol, "ClearCodec composite payload missing but glyph flags are 0x{:02x}", flags);
    }
    const std::uint32_t residual_count = c.read_u32_le(), bands_count = c.read_u32_le(), sub_count = c.read_u32_le();
    if (residual_count) residual(c.read_slice(residual_count), t, rect);
    if (bands_count) bands(ctx, c.read_slice(bands_count), t, rect);
    if (sub_count) subcodecs(c.read_slice(sub_count), t, rect);
    if ((flags & 3) == 1) {
        Bytes& entry = ctx.glyphs[glyph];
        entry.assign(w * h * 4, 0);
        const std::size_t vw = std::min<std::size_t>(w, t.width > rect.left ? t.width - rect.left : 0);
        const std::size_t vh = std::min<std::size_t>(h, t.height > rect.top ? t.height - rect.top : 0);
        for (std::size_t y = 0; y < vh; ++y)
            for (std::size_t x = 0; x < vw; ++x) {
                const std::uint32_t p = t.read_pixel(std::uint32_t(rect.left + x), std::uint32_t(rect.top + y));
                std::memcpy(entry.data() + (y * w + x) * 4, &p, 4);
            }
    }
}

}  // namespace velmora::rdp::clear
