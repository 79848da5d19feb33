// The client's copy of the remote desktop: RGBA pixels, their NV12 mirror
// and the region changed since the last flush; the raster operations the
// painter draws with; the patch records of the frame stream; and the link
// quality settings derived from frame latency.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/rdp/codec/bitmap.hpp"
#include "protocol/rdp/codec/region.hpp"
#include "protocol/rdp/gdi/nv12.hpp"

namespace velmora::rdp {

struct CachedBitmap;

// Past this a Demand Active or graphics reset could size buffers from two
// 16-bit fields into gigabytes.
inline constexpr std::uint16_t MAX_DESKTOP_SIDE = 8192;

struct SolidBrush {
    std::uint32_t color = 0;
};
struct TileBrush {
    std::uint8_t origin_x = 0, origin_y = 0;
    std::array<std::uint32_t, 64> colors{};  // 8 rows of 8
};
using BrushPattern = std::variant<SolidBrush, TileBrush>;

struct Nv12Planes {
    PictureBytes luma;
    PictureBytes chroma;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
};

class Framebuffer {
public:
    Region dirty;
    Nv12Image nv12;
    Bytes rgba;  // R, G, B, A; top row first
    std::uint16_t width = 0;
    std::uint16_t height = 0;

    // Both fail above MAX_DESKTOP_SIDE before allocating.
    Framebuffer(std::uint16_t width, std::uint16_t height);
    bool resize(std::uint16_t width, std::uint16_t height);

    void invalidate(const Rect& rect);
    std::optional<Rect> take_dirty_extents();
    std::uint32_t read_pixel(std::uint16_t x, std::uint16_t y) const;
    Bytes copy_rgba(const Rect& rect) const;
    Bytes copy_rgba_rect(const Rect& rect) const { return copy_rgba(rect); }
    Nv12Planes copy_nv12_aligned(std::uint16_t alignment) const;
    void sync_nv12(const Rect& rect);

    // Bottom-up bitmap with inclusive edges.
    void blit_bitmap(const BitmapRect& bitmap);
    // RGBA surface pixels; the surface keeps the mirror itself.
    void blit_surface(const Rect& dest, ByteView source, std::size_t source_stride, std::uint16_t source_x,
                      std::uint16_t source_y);

    // Raster operations; every written pixel is opaque.
    void blt_raster(const Rect& dest, const BrushPattern& pattern, std::uint8_t rop3,
                    std::optional<std::pair<std::uint16_t, std::uint16_t>> source);
    void blt_copy(const Rect& dest, std::uint16_t source_x, std::uint16_t source_y, std::uint8_t rop3);
    void blt_bitmap_rop(const Rect& dest, const CachedBitmap& bitmap, std::uint16_t source_x, std::uint16_t source_y,
                        const BrushPattern& pattern, std::uint8_t rop3);
    void draw_line(std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2, const Rect& clip,
                   std::uint32_t colour, std::uint8_t rop2);
    void blit_mono(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height, std::int32_t mask_x,
                   std::int32_t mask_y, ByteView mask, std::size_t stride, std::uint32_t colour, const Rect& clip);

private:
    void changed(const Rect& rect);
    std::uint32_t* pixels() { return reinterpret_cast<std::uint32_t*>(rgba.data()); }
};

// ROP3 of whole pixels, A forced to 255.
std::uint32_t rop3_apply(std::uint8_t rop3, std::uint32_t p, std::uint32_t s, std::uint32_t d);
bool rop3_uses_source(std::uint8_t rop3);

// Patch records: kind, left, top, width, height (u16), n (u32), payload.
Bytes pack_patch(std::uint8_t kind, const Rect& rect, ByteView payload);
// Small rectangles as PNG (kind 2), from 4096 pixels on JPEG (kind 1).
Bytes encode_rgba_patches(const std::vector<std::pair<Rect, Bytes>>& patches, std::uint8_t quality);
Bytes encode_lossless_patch(const Rect& rect, ByteView rgba);

std::uint8_t suggest_quality(std::uint64_t latency_ms);
std::uint32_t suggest_bitrate(std::uint64_t latency_ms);
std::uint8_t network_bars(std::uint64_t latency_ms);

}  // namespace velmora::rdp
