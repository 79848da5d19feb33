#include "protocol/rdp/gdi/framebuffer.hpp"

#include <algorithm>
#include <cstring>

#include "protocol/rdp/codec/image.hpp"
#include "protocol/rdp/core/error.hpp"
#include "protocol/rdp/gdi/cache.hpp"

namespace velmora::rdp {

namespace {

constexpr std::uint32_t kOpaque = 0xFF000000u;

void check_desktop_size(std::uint16_t w, std::uint16_t h) {
    if (w > MAX_DESKTOP_SIDE || h > MAX_DESKTOP_SIDE) fail(RdpError::Protocol, "desktop size out of range: {}x{}", w, h);
}

std::uint32_t load(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
void store(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }

std::uint32_t pattern_pixel(const BrushPattern& pattern, std::uint32_t x, std::uint32_t y) {
    if (const auto* s = std::get_if<SolidBrush>(&pattern)) return s->color;
    const auto& t = std::get<TileBrush>(pattern);
    std::uint32_t row = (y - t.origin_y) & 7u, col = (x - t.origin_x) & 7u;
    return t.colors[row * 8 + col];
}

std::uint16_t clamp16(std::int64_t v, std::int64_t lo, std::int64_t hi) {
    return std::uint16_t(std::clamp(v, lo, hi));
}

}  // namespace

std::uint32_t rop3_apply(std::uint8_t rop, std::uint32_t p, std::uint32_t s, std::uint32_t d) {
    switch (rop) {
        case 0xF0: return p | kOpaque;
        case 0xCC: return s | kOpaque;
        case 0x55: return ~d | kOpaque;
        case 0x5A: return (p ^ d) | kOpaque;
        case 0x00: return kOpaque;
        case 0xFF: return 0xFFFFFFFFu;
        default: break;
    }
    std::uint32_t r = 0;
    for (int i = 0; i < 8; ++i) {
        if (!(rop & (1u << i))) continue;
        r |= ((i & 4) ? p : ~p) & ((i & 2) ? s : ~s) & ((i & 1) ? d : ~d);
    }
    return r | kOpaque;
}

bool rop3_uses_source(std::uint8_t r) {
    auto bit = [r](int i) { return (r >> i) & 1; };
    return bit(0) != bit(2) || bit(1) != bit(3) || bit(4) != bit(6) || bit(5) != bit(7);
}

Framebuffer::Framebuffer(std::uint16_t w, std::uint16_t h) {
    check_desktop_size(w, h);
    width = w;
    height = h;
    rgba.assign(std::size_t(w) * h * 4, 0);
    nv12 = Nv12Image(w, h);
}

bool Framebuffer::resize(std::uint16_t w, std::uint16_t h) {
    if (w == width && h == height) return false;
    check_desktop_size(w, h);
    width = w;
    height = h;
    rgba.assign(std::size_t(w) * h * 4, 0);
    rgba.shrink_to_fit();
    nv12 = Nv12Image(w, h);
    dirty = Region{};
    return true;
}

void Framebuffer::invalidate(const Rect& rect) {
    if (!rect.empty()) dirty.union_rect(rect);
}

std::optional<Rect> Framebuffer::take_dirty_extents() {
    Region taken = std::move(dirty);
    dirty = Region{};
    if (taken.rects.empty() || taken.extents.width() == 0 || taken.extents.height() == 0) return std::nullopt;
    return taken.extents;
}

std::uint32_t Framebuffer::read_pixel(std::uint16_t x, std::uint16_t y) const {
    if (x >= width || y >= height) return 0;
    return load(rgba.data() + (std::size_t(y) * width + x) * 4);
}

Bytes Framebuffer::copy_rgba(const Rect& r) const {
    const Rect c = Rect::intersect(r, Rect{0, 0, width, height});
    Bytes out(std::size_t(r.width()) * 4 * r.height(), 0);
    // Parts outside the framebuffer stay zero.
    for (std::size_t y = c.top; y < c.bottom; ++y)
        std::memcpy(out.data() + ((y - r.top) * r.width() + (c.left - r.left)) * 4,
                    rgba.data() + (y * width + c.left) * 4, std::size_t(c.width()) * 4);
    return out;
}

Nv12Planes Framebuffer::copy_nv12_aligned(std::uint16_t alignment) const {
    Nv12Image a = nv12.copy_planes_aligned(alignment);
    return {std::move(a.luma), std::move(a.chroma), a.width, a.height};
}

void Framebuffer::sync_nv12(const Rect& rect) { nv12.blit_rgba(rect, rgba, std::size_t(width) * 4, rect.left, rect.top); }

void Framebuffer::changed(const Rect& rect) {
    if (rect.empty()) return;
    dirty.union_rect(rect);
    sync_nv12(rect);
}

void Framebuffer::blit_bitmap(const BitmapRect& b) {
    if (b.right < b.left || b.bottom < b.top) return;
    const std::uint32_t dr = std::min<std::uint32_t>(std::min<std::uint32_t>(b.right + 1u, 65535), width);
    const std::uint32_t db = std::min<std::uint32_t>(std::min<std::uint32_t>(b.bottom + 1u, 65535), height);
    if (b.left >= dr || b.top >= db) return;
    const std::uint64_t need = std::uint64_t(b.width) * 4 * b.height;
    if (need != b.rgba.size()) fail(RdpError::Protocol, "bitmap pixel length mismatch: need {} have {}", need, b.rgba.size());
    const std::size_t cols = std::min<std::size_t>(dr - b.left, b.width);
    const std::size_t rows = std::min<std::size_t>(db - b.top, b.height);
    if (cols == 0 || rows == 0) return;
    for (std::size_t i = 0; i < rows; ++i)
        std::memcpy(rgba.data() + ((b.top + i) * width + b.left) * 4,
                    b.rgba.data() + (b.height - 1 - i) * std::size_t(b.width) * 4, cols * 4);
    changed(Rect::from_size(b.left, b.top, std::uint16_t(cols), std::uint16_t(rows)));
}

void Framebuffer::blit_surface(const Rect& dest, ByteView source, std::size_t stride, std::uint16_t sx,
                               std::uint16_t sy) {
    const std::uint16_t right = std::max(std::min(dest.right, width), dest.left);
    const std::uint16_t bottom = std::max(std::min(dest.bottom, height), dest.top);
    if (right == dest.left || bottom == dest.top) return;
    const std::size_t n = std::size_t(right - dest.left) * 4;
    for (std::size_t y = dest.top; y < bottom; ++y) {
        const std::size_t so = (sy + (y - dest.top)) * stride + std::size_t(sx) * 4;
        // Rows beyond the source are the surface's fault; never read past it.
        if (so > source.size() || source.size() - so < n) continue;
        std::memcpy(rgba.data() + (y * width + dest.left) * 4, source.data() + so, n);
    }
    invalidate(Rect{dest.left, dest.top, right, bottom});
}

void Framebuffer::blt_raster(const Rect& dest, const BrushPattern& pattern, std::uint8_t rop3,
                             std::optional<std::pair<std::uint16_t, std::uint16_t>> source) {
    const std::uint32_t R = std::min(dest.right, width), B = std::min(dest.bottom, height);
    if (dest.left >= R || dest.top >= B) return;
    std::uint32_t w = R - dest.left, h = B - dest.top;
    const bool reads = rop3_uses_source(rop3);
    std::uint32_t sx = 0, sy = 0;
    if (reads) {
        if (!source)
            fail(RdpError::Protocol,
                 "raster operation 0x{:02x} requires a source operand but the drawing order provided none", rop3);
        const Rect s = Rect::from_size(source->first, source->second, std::uint16_t(w), std::uint16_t(h));
        const std::uint32_t sr = std::min(s.right, width), sb = std::min(s.bottom, height);
        if (s.left >= sr || s.top >= sb) return;
        w = sr - s.left;
        h = sb - s.top;
        sx = s.left;
        sy = s.top;
    }
    std::uint8_t* px = rgba.data();
    for (std::uint32_t y = dest.top; y < dest.top + h; ++y) {
        for (std::uint32_t x = dest.left; x < dest.left + w; ++x) {
            std::uint8_t* d = px + (std::size_t(y) * width + x) * 4;
            std::uint32_t s = reads ? load(px + (std::size_t(y - dest.top + sy) * width + (x - dest.left + sx)) * 4) : 0;
            store(d, rop3_apply(rop3, pattern_pixel(pattern, x, y), s, load(d)));
        }
    }
    changed(Rect{dest.left, dest.top, std::uint16_t(dest.left + w), std::uint16_t(dest.top + h)});
}

void Framebuffer::blt_copy(const Rect& dest, std::uint16_t source_x, std::uint16_t source_y, std::uint8_t rop3) {
    if (dest.empty()) return;
    const std::uint32_t R = std::min(dest.right, width), B = std::min(dest.bottom, height);
    if (dest.left >= R || dest.top >= B) return;
    std::uint32_t w = R - dest.left, h = B - dest.top;
    const Rect s = Rect::from_size(source_x, source_y, std::uint16_t(w), std::uint16_t(h));
    const std::uint32_t sr = std::min(s.right, width), sb = std::min(s.bottom, height);
    if (s.left >= sr || s.top >= sb) return;
    w = sr - s.left;
    h = sb - s.top;
    const std::uint8_t rop = rop3 & 0x0F;  // the pattern counts as zero
    const bool down = source_y >= dest.top, right = source_x >= dest.left;
    std::uint8_t* px = rgba.data();
    for (std::uint32_t i = 0; i < h; ++i) {
        const std::uint32_t row = down ? i : h - 1 - i;
        std::uint8_t* drow = px + (std::size_t(dest.top + row) * width + dest.left) * 4;
        const std::uint8_t* srow = px + (std::size_t(source_y + row) * width + source_x) * 4;
        if (rop == 0x0C) {  // plain copy: a memory move of the row
            std::memmove(drow, srow, std::size_t(w) * 4);
            for (std::uint32_t j = 0; j < w; ++j) drow[j * 4 + 3] = 0xFF;
            continue;
        }
        for (std::uint32_t j = 0; j < w; ++j) {
            const std::uint32_t col = right ? j : w - 1 - j;
            std::uint32_t sv = load(srow + col * 4), dv = load(drow + col * 4);
            store(drow + col * 4, rop3_apply(rop, 0, sv, dv));
        }
    }
    changed(Rect{dest.left, dest.top, std::uint16_t(dest.left + w), std::uint16_t(dest.top + h)});
}

void Framebuffer::blt_bitmap_rop(const Rect& dest, const CachedBitmap& bmp, std::uint16_t source_x,
                                 std::uint16_t source_y, const BrushPattern& pattern, std::uint8_t rop3) {
    if (dest.empty()) return;
    const std::uint32_t R = std::min(dest.right, width), B = std::min(dest.bottom, height);
    if (dest.left >= R || dest.top >= B) return;
    if (source_x >= bmp.width || source_y >= bmp.height) return;
    const std::uint32_t cols = std::min<std::uint32_t>(bmp.width - source_x, R - dest.left);
    const std::uint32_t rows = std::min<std::uint32_t>(bmp.height - source_y, B - dest.top);
    const Rect d = Rect::from_size(dest.left, dest.top, std::uint16_t(cols), std::uint16_t(rows));
    Rect::from_size(source_x, source_y, std::uint16_t(cols), std::uint16_t(rows));
    // A cached bitmap whose pixel bytes fall short of its size is drawn as far as it goes.
    const std::size_t have = bmp.pixels.size();
    for (std::uint32_t r = 0; r < rows; ++r) {
        for (std::uint32_t c = 0; c < cols; ++c) {
            const std::size_t so = ((std::size_t(source_y) + r) * bmp.width + source_x + c) * 4;
            if (so + 4 > have) return changed(d);
            const std::uint32_t s = load(bmp.pixels.data() + so) & 0x00FFFFFFu;
            std::uint8_t* dp = rgba.data() + ((std::size_t(d.top) + r) * width + d.left + c) * 4;
            store(dp, rop3_apply(rop3, pattern_pixel(pattern, d.left + c, d.top + r), s, load(dp)));
        }
    }
    changed(d);
}

namespace {

bool rop2_apply(std::uint8_t rop2, std::uint32_t p, std::uint32_t d, std::uint32_t& out) {
    std::uint32_t r;
    switch (rop2) {
        case 1: r = 0; break;
        case 2: r = ~(p | d); break;
        case 3: r = d & ~p; break;
        case 4: r = ~p; break;
        case 5: r = p & ~d; break;
        case 6: r = ~d; break;
        case 7: r = p ^ d; break;
        case 8: r = ~(p & d); break;
        case 9: r = p & d; break;
        case 10: r = ~(p ^ d); break;
        case 11: r = d; break;
        case 12: r = d | ~p; break;
        case 13: r = p; break;
        case 14: r = p | ~d; break;
        case 15: r = p | d; break;
        case 16: r = 0xFFFFFFFFu; break;
        default: return false;
    }
    out = r | kOpaque;
    return true;
}

}  // namespace

void Framebuffer::draw_line(std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2, const Rect& clip_in,
                            std::uint32_t colour, std::uint8_t rop2) {
    // The clip never reaches past the framebuffer.
    const Rect clip = Rect::intersect(clip_in, Rect{0, 0, width, height});
    const std::int64_t dx = std::abs(std::int64_t(x2) - x1), dy = std::abs(std::int64_t(y2) - y1);
    const int stepx = x2 > x1 ? 1 : -1, stepy = y2 > y1 ? 1 : -1;
    std::int64_t err = dx - dy, x = x1, y = y1;
    bool touched = false;
    for (;;) {
        if (x >= clip.left && x < clip.right && y >= clip.top && y < clip.bottom) {
            std::uint8_t* p = rgba.data() + (std::size_t(y) * width + std::size_t(x)) * 4;
            std::uint32_t v;
            if (!rop2_apply(rop2, colour, load(p), v)) {
                if (touched) changed(Rect::intersect(Rect{clamp16(std::min(x1, x2), 0, width), clamp16(std::min(y1, y2), 0, height),
                                                          clamp16(std::int64_t(std::max(x1, x2)) + 1, 0, width),
                                                          clamp16(std::int64_t(std::max(y1, y2)) + 1, 0, height)},
                                                     clip));
                fail(RdpError::Protocol, "unknown binary raster operation: {}", rop2);
            }
            store(p, v);
            touched = true;
        }
        if (x == x2 && y == y2) break;
        const std::int64_t e2 = 2 * err;
        if (e2 >= -dy) {
            err -= dy;
            x += stepx;
        }
        if (e2 <= dx) {
            err += dx;
            y += stepy;
        }
    }
    if (!touched) return;
    Rect box{clamp16(std::min(x1, x2), 0, width), clamp16(std::min(y1, y2), 0, height),
             clamp16(std::int64_t(std::max(x1, x2)) + 1, 0, width), clamp16(std::int64_t(std::max(y1, y2)) + 1, 0, height)};
    changed(Rect::intersect(box, clip));
}

void Framebuffer::blit_mono(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, std::int32_t mask_x,
                            std::int32_t mask_y, ByteView mask, std::size_t stride, std::uint32_t colour,
                            const Rect& clip_in) {
    if (w < 1 || h < 1) return;
    const Rect clip = Rect::intersect(clip_in, Rect{0, 0, width, height});
    bool wrote = false;
    auto finish = [&] {
        if (!wrote) return;
        Rect r{clamp16(std::max<std::int64_t>(clip.left, x), 0, 65535), clamp16(std::max<std::int64_t>(clip.top, y), 0, 65535),
               clamp16(std::min<std::int64_t>(clip.right, std::int64_t(x) + w), 0, 65535),
               clamp16(std::min<std::int64_t>(clip.bottom, std::int64_t(y) + h), 0, 65535)};
        if (r.left < r.right && r.top < r.bottom) changed(r);
    };
    for (std::int64_t r = 0; r < h; ++r) {
        const std::int64_t my = std::int64_t(mask_y) + r, dy = std::int64_t(y) + r;
        if (my < 0 || dy < clip.top || dy >= clip.bottom) continue;
        for (std::int64_t c = 0; c < w; ++c) {
            const std::int64_t b = std::int64_t(mask_x) + c, dx = std::int64_t(x) + c;
            if (b < 0 || dx < clip.left || dx >= clip.right) continue;
            const std::uint64_t off = std::uint64_t(my) * stride + std::uint64_t(b) / 8;
            if (off >= mask.size()) {
                finish();
                fail(RdpError::Underrun, "glyph sample out of bounds: offset={} len={}", off, mask.size());
            }
            if (mask[off] & (0x80u >> (b & 7))) {
                store(rgba.data() + (std::size_t(dy) * width + std::size_t(dx)) * 4, colour);
                wrote = true;
            }
        }
    }
    finish();
}

Bytes pack_patch(std::uint8_t kind, const Rect& rect, ByteView payload) {
    if (payload.size() > 0xFFFFFFFFull) fail(RdpError::Encoding, "frame rectangle too large: {}", payload.size());
    Bytes out(13 + payload.size());
    auto put16 = [&](std::size_t at, std::uint16_t v) {
        out[at] = std::uint8_t(v);
        out[at + 1] = std::uint8_t(v >> 8);
    };
    out[0] = kind;
    put16(1, rect.left);
    put16(3, rect.top);
    put16(5, rect.width());
    put16(7, rect.height());
    const std::uint32_t n = std::uint32_t(payload.size());
    for (int i = 0; i < 4; ++i) out[9 + i] = std::uint8_t(n >> (8 * i));
    if (!payload.empty()) std::memcpy(out.data() + 13, payload.data(), payload.size());
    return out;
}

Bytes encode_rgba_patches(const std::vector<std::pair<Rect, Bytes>>& patches, std::uint8_t quality) {
    Bytes out;
    for (const auto& [rect, pixels] : patches) {
        const std::uint16_t w = rect.width(), h = rect.height();
        const std::uint64_t need = std::uint64_t(w) * h * 4;
        if (pixels.size() != need)
            fail(RdpError::Protocol, "dirty region pixel length mismatch: need {} have {}", need, pixels.size());
        const bool small = std::uint64_t(w) * h <= 4095;
        Bytes payload = small ? png::encode_with(pixels, w, h, png::Compression::Default)
                              : jpeg::encode(pixels, w, h, quality);
        Bytes record = pack_patch(small ? 2 : 1, rect, payload);
        out.insert(out.end(), record.begin(), record.end());
    }
    return out;
}

Bytes encode_lossless_patch(const Rect& rect, ByteView rgba) {
    const std::uint64_t need = std::uint64_t(rect.width()) * rect.height() * 4;
    if (rgba.size() != need)
        fail(RdpError::Protocol, "focus region pixel length mismatch: need {} have {}", need, rgba.size());
    return pack_patch(2, rect, png::encode_with(rgba, rect.width(), rect.height(), png::Compression::Fast));
}

std::uint8_t suggest_quality(std::uint64_t l) {
    if (l < 20) return 90;
    if (l <= 80) return std::uint8_t(110 - l);
    return 30;
}

std::uint32_t suggest_bitrate(std::uint64_t l) { return std::uint32_t(suggest_quality(l)) * 175000u - 3750000u; }

std::uint8_t network_bars(std::uint64_t l) {
    const std::uint8_t q = suggest_quality(l);
    if (q >= 75) return 4;
    if (q >= 60) return 3;
    if (q >= 45) return 2;
    return 1;
}

}  // namespace velmora::rdp
