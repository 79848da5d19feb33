// The bitmap, brush and glyph caches that the server's cache orders fill and
// later drawing orders read. Sizes are the fixed ones the client announces.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "protocol/rdp/codec/color.hpp"
#include "protocol/rdp/codec/rfx.hpp"
#include "protocol/rdp/core/capabilities.hpp"
#include "protocol/rdp/gdi/glyph.hpp"
#include "protocol/rdp/orders/orders.hpp"

namespace velmora::rdp {

struct CachedBitmap {
    Bytes pixels;  // width x height x 4, RGBA, top row first
    std::optional<std::uint64_t> key;  // key1 low, key2 high
    std::uint16_t width = 0;
    std::uint16_t height = 0;
};

class BitmapCache {
public:
    static constexpr std::array<std::uint16_t, 5> kCellLimits = capabilities::kBitmapCacheCells;
    // Pixels held by all entries together; the server chooses sizes and indices.
    static constexpr std::size_t kMemoryLimit = std::size_t(256) << 20;

    explicit BitmapCache(std::size_t memory_limit = kMemoryLimit) : limit_(memory_limit) {}

    void store(const Order::CacheBitmap& order, const Palette& palette, RfxContext& rfx);
    const CachedBitmap* get(std::uint16_t cache_id, std::uint16_t cache_index) const;
    std::array<std::vector<std::uint64_t>, 5> persist_cells() const;
    std::size_t size() const noexcept { return map_.size(); }
    std::size_t memory() const noexcept { return memory_; }

private:
    std::unordered_map<std::uint32_t, CachedBitmap> map_;
    std::size_t memory_ = 0;
    std::size_t limit_;
};

class BrushCache {
public:
    void store(const Order::CacheBrush& order, const Palette& palette);
    const std::array<std::uint8_t, 8>* mono(std::uint8_t index) const;
    const std::array<std::uint32_t, 64>* color(std::uint8_t index) const;
    std::size_t size() const noexcept { return mono_.size() + color_.size(); }

private:
    std::unordered_map<std::uint8_t, std::array<std::uint8_t, 8>> mono_;
    std::unordered_map<std::uint8_t, std::array<std::uint32_t, 64>> color_;
};

class GlyphCache {
public:
    static constexpr std::array<std::uint16_t, 10> kCellEntries = {254, 254, 254, 254, 254, 254, 254, 254, 254, 64};

    GlyphCache();
    void store(std::uint8_t cache_id, const CachedGlyph& glyph);
    const CachedGlyph& get(std::uint8_t cache_id, std::uint16_t cache_index) const;
    const Bytes& fragment_get(std::uint8_t index) const;
    void fragment_put(std::uint8_t index, ByteView bytes);
    std::size_t size() const noexcept;

private:
    std::array<std::vector<std::optional<CachedGlyph>>, 10> cells_;
    std::array<std::optional<Bytes>, 256> fragments_;
};

}  // namespace velmora::rdp
