#include "protocol/rdp/gdi/cache.hpp"

#include <algorithm>
#include <cstring>

#include "protocol/rdp/codec/bitmap.hpp"
#include "protocol/rdp/codec/image.hpp"
#include "protocol/rdp/codec/nsc.hpp"

namespace velmora::rdp {

namespace {

std::uint32_t map_key(std::uint16_t id, std::uint16_t index) { return (std::uint32_t(id) << 16) | index; }

// RemoteFX rectangles (bottom-up) placed into a bottom-up picture.
Bytes place_rfx(const std::vector<BitmapRect>& rects, std::uint16_t width, std::uint16_t height) {
    Bytes out(std::size_t(width) * height * 4, 0);
    for (const auto& r : rects) {
        if (r.left >= width || r.top >= height) continue;
        std::size_t w = std::min<std::size_t>(r.width, width - r.left);
        for (std::size_t j = 0; j < r.height; ++j) {
            long row = long(height) - long(r.top) - long(r.height) + long(j);
            if (row < 0 || row >= long(height) || (j + 1) * r.width * 4 > r.rgba.size()) continue;
            std::memcpy(out.data() + (std::size_t(row) * width + r.left) * 4, r.rgba.data() + j * r.width * 4, w * 4);
        }
    }
    return out;
}

template <std::size_t N>
void swap_bytes(std::uint8_t* a, std::uint8_t* b) {
    std::uint8_t x[N], y[N];
    std::memcpy(x, a, N);
    std::memcpy(y, b, N);
    std::memcpy(a, y, N);
    std::memcpy(b, x, N);
}

// Decoded rows are bottom-up; the cache keeps the top row first. Swapped 16
// bytes at a time (rows of 4-byte pixels): a byte-wise swap of two rows costs
// more than decoding them.
void flip_in_place(std::uint8_t* pixels, std::size_t stride, std::size_t height) {
    for (std::size_t r = 0; r < height / 2; ++r) {
        std::uint8_t* a = pixels + r * stride;
        std::uint8_t* b = pixels + (height - 1 - r) * stride;
        std::size_t at = 0;
        for (; at + 16 <= stride; at += 16) swap_bytes<16>(a + at, b + at);
        for (; at < stride; at += 4) swap_bytes<4>(a + at, b + at);
    }
}

}  // namespace

void BitmapCache::store(const Order::CacheBitmap& o, const Palette& palette, RfxContext& rfx) {
    if (o.cache_id > 4) fail(RdpError::Protocol, "bitmap cache cacheId out of range: {}", o.cache_id);
    std::uint16_t limit = kCellLimits[o.cache_id];
    if (o.cache_index != CACHE_BITMAP_WAITING_LIST_INDEX && o.cache_index >= limit)
        fail(RdpError::Protocol, "bitmap cache cacheIndex out of range: cell {} index {} limit {}", o.cache_id,
             o.cache_index, limit);
    if (o.width == 0 || o.height == 0)
        fail(RdpError::Protocol, "cached bitmap size is zero: {}x{}", o.width, o.height);
    check_bitmap_size("cached", o.width, o.height);
    const std::size_t need = std::size_t(o.width) * o.height * 4;
    const std::uint32_t key = map_key(o.cache_id, o.cache_index);
    auto old = map_.find(key);
    std::size_t replaced = old == map_.end() ? 0 : old->second.pixels.size();
    if (memory_ - replaced + need > limit_) fail(RdpError::Protocol, "bitmap cache memory limit exceeded");

    Bytes pixels;
    if (!o.codec_id) {
        pixels = bitmap::decode(o.data, o.width, o.height, o.bpp, o.compressed, palette);
    } else {
        switch (*o.codec_id) {
        case 0: pixels = color::to_rgba(o.data, o.width, o.height, o.bpp, palette); break;
        case 1: pixels = nsc::decode(o.data, o.width, o.height); break;
        case 2: pixels = jpeg::decode(o.data, o.width, o.height); break;
        case 3:
        case 4: {
            auto rects = rfx::decode(rfx, o.data, 0, 0, Rect{0, 0, o.width, o.height});
            if (rects.empty()) fail(RdpError::Protocol, "cached bitmap RemoteFX decoded no rectangles");
            pixels = place_rfx(rects, o.width, o.height);
            break;
        }
        default: fail(RdpError::Unsupported, "cached bitmap uses an unnegotiated codec: {}", *o.codec_id);
        }
    }
    if (pixels.size() != need)
        fail(RdpError::Protocol, "cached bitmap pixel length mismatch: need {} have {}", need, pixels.size());
    flip_in_place(pixels.data(), std::size_t(o.width) * 4, o.height);
    CachedBitmap entry;
    entry.pixels = std::move(pixels);
    if (o.key) entry.key = std::uint64_t(o.key->first) | (std::uint64_t(o.key->second) << 32);
    entry.width = o.width;
    entry.height = o.height;
    memory_ = memory_ - replaced + need;
    map_.insert_or_assign(key, std::move(entry));
}

const CachedBitmap* BitmapCache::get(std::uint16_t cache_id, std::uint16_t cache_index) const {
    auto it = map_.find(map_key(cache_id, cache_index));
    return it == map_.end() ? nullptr : &it->second;
}

std::array<std::vector<std::uint64_t>, 5> BitmapCache::persist_cells() const {
    std::array<std::vector<std::pair<std::uint16_t, std::uint64_t>>, 5> lists;
    for (const auto& [k, v] : map_)
        if (v.key) lists[k >> 16].emplace_back(std::uint16_t(k & 0xFFFF), *v.key);
    std::array<std::vector<std::uint64_t>, 5> out;
    for (std::size_t i = 0; i < 5; ++i) {
        std::sort(lists[i].begin(), lists[i].end());
        for (const auto& p : lists[i]) out[i].push_back(p.second);
    }
    return out;
}

void BrushCache::store(const Order::CacheBrush& o, const Palette& palette) {
    if (o.cache_index > 63) fail(RdpError::Protocol, "brush cache index out of range: {}", o.cache_index);
    if (o.bpp == 1) {
        if (o.data.size() != 8) fail(RdpError::Protocol, "monochrome brush data length mismatch: {}", o.data.size());
        std::array<std::uint8_t, 8> rows;
        std::copy_n(o.data.begin(), 8, rows.begin());
        mono_.insert_or_assign(o.cache_index, rows);
        return;
    }
    Bytes rgba = color::to_rgba(o.data, 8, 8, o.bpp, palette);
    std::array<std::uint32_t, 64> colors;
    std::memcpy(colors.data(), rgba.data(), 256);
    color_.insert_or_assign(o.cache_index, colors);
}

const std::array<std::uint8_t, 8>* BrushCache::mono(std::uint8_t index) const {
    auto it = mono_.find(index);
    return it == mono_.end() ? nullptr : &it->second;
}

const std::array<std::uint32_t, 64>* BrushCache::color(std::uint8_t index) const {
    auto it = color_.find(index);
    return it == color_.end() ? nullptr : &it->second;
}

GlyphCache::GlyphCache() {
    for (std::size_t i = 0; i < cells_.size(); ++i) cells_[i].resize(kCellEntries[i]);
}

void GlyphCache::store(std::uint8_t cache_id, const CachedGlyph& glyph) {
    if (cache_id >= 10) fail(RdpError::Protocol, "glyph cache cacheId out of range: {}", cache_id);
    auto& cell = cells_[cache_id];
    if (glyph.cache_index >= cell.size())
        fail(RdpError::Protocol, "glyph cache cacheIndex out of range: cell {} index {} limit {}", cache_id,
             glyph.cache_index, cell.size());
    std::size_t need = std::size_t((glyph.cx + 7) / 8) * glyph.cy;
    if (glyph.data.size() < need)
        fail(RdpError::Underrun, "glyph bitmap underrun: need {} have {}", need, glyph.data.size());
    cell[glyph.cache_index] = glyph;
}

const CachedGlyph& GlyphCache::get(std::uint8_t cache_id, std::uint16_t cache_index) const {
    if (cache_id >= 10) fail(RdpError::Protocol, "glyph cache cacheId out of range: {}", cache_id);
    const auto& cell = cells_[cache_id];
    if (cache_index >= cell.size())
        fail(RdpError::Protocol, "glyph cache cacheIndex out of range: cell {} index {}", cache_id, cache_index);
    if (!cell[cache_index]) fail(RdpError::Protocol, "glyph cache miss: cell {} index {}", cache_id, cache_index);
    return *cell[cache_index];
}

const Bytes& GlyphCache::fragment_get(std::uint8_t index) const {
    if (!fragments_[index]) fail(RdpError::Protocol, "glyph fragment cache miss: index={}", index);
    return *fragments_[index];
}

void GlyphCache::fragment_put(std::uint8_t index, ByteView bytes) {
    if (bytes.empty()) fail(RdpError::Protocol, "glyph fragment length is 0: index={}", index);
    fragments_[index] = Bytes(bytes.begin(), bytes.end());
}

std::size_t GlyphCache::size() const noexcept {
    std::size_t n = 0;
    for (const auto& cell : cells_)
        for (const auto& g : cell) n += g.has_value();
    return n;
}

}  // namespace velmora::rdp
