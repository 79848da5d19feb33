// The graphics pipeline's off-screen surfaces and bitmap cache, and their
// composition into the output framebuffer. Each surface keeps RGBA pixels
// and their NV12 mirror in step, rectangle by rectangle.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "protocol/rdp/codec/avc.hpp"
#include "protocol/rdp/codec/clear.hpp"
#include "protocol/rdp/codec/progressive/progressive.hpp"
#include "protocol/rdp/codec/region.hpp"
#include "protocol/rdp/codec/rfx.hpp"
#include "protocol/rdp/gdi/nv12.hpp"

namespace velmora::rdp {

class Framebuffer;

namespace gfx {
inline constexpr std::uint16_t CODEC_UNCOMPRESSED = 0x0000;
inline constexpr std::uint16_t CODEC_CAVIDEO = 0x0003;
inline constexpr std::uint16_t CODEC_CLEARCODEC = 0x0008;
inline constexpr std::uint16_t CODEC_CAPROGRESSIVE = 0x0009;
inline constexpr std::uint16_t CODEC_PLANAR = 0x000A;
inline constexpr std::uint16_t CODEC_AVC420 = 0x000B;
inline constexpr std::uint16_t CODEC_ALPHA = 0x000C;
inline constexpr std::uint16_t CODEC_AVC444 = 0x000E;
inline constexpr std::uint16_t CODEC_AVC444V2 = 0x000F;

// Bounds on what a server can make the client allocate.
inline constexpr std::uint32_t MAX_SURFACE_SIDE = 8192;
inline constexpr std::uint64_t MAX_SURFACE_MEMORY = 1ull << 30;
// What SMALL_CACHE announces.
inline constexpr std::uint64_t MAX_CACHE_MEMORY = 16ull << 20;
}  // namespace gfx

struct WireToSurface {
    std::uint16_t surface_id = 0;
    std::uint16_t codec_id = 0;
    bool alpha = false;
    Rect rect;
    ByteView data;
};

struct Surface {
    PictureBytes pixels;
    Nv12Image nv12;
    Region dirty;
    std::unique_ptr<AvcDecoder> decoder;
    std::uint64_t aligned_width = 0;
    std::uint64_t aligned_height = 0;
    std::uint64_t stride = 0;
    std::uint16_t width = 0, height = 0;
    std::uint16_t output_x = 0, output_y = 0;
    bool alpha = false;
    bool mapped = false;

    void write_rows(const Rect& rect, ByteView source, std::size_t source_stride, bool flip);
    // Refreshes the NV12 mirror and marks the rectangle dirty.
    void changed(const Rect& rect);
    // Called before anything but the surface's AVC420 decoder writes to
    // `pixels` or `nv12`: the decoder then rewrites every pixel of its next
    // regions instead of trusting what it last wrote to still be there.
    void overwriting() noexcept {
        if (decoder) decoder->forget_output();
    }
    std::uint64_t memory() const noexcept { return pixels.size() + nv12.luma.size() + nv12.chroma.size(); }
};

struct SurfaceCacheEntry {
    Bytes data;
    std::size_t stride = 0;
    std::uint16_t width = 0, height = 0;
};

struct GfxSurfaces {
    std::map<std::uint16_t, Surface> surfaces;
    std::map<std::uint16_t, SurfaceCacheEntry> cache;
    // Undecoded video for the viewer: AVC444 segments, and H.264 pictures
    // sent as they came.
    std::vector<std::pair<Rect, Bytes>> passthrough;
    std::vector<std::pair<Rect, Bytes>> passthrough_h264;
    std::unique_ptr<ClearContext> clear;
    progressive::SurfaceTable progressive;
    RfxContext rfx_state;
    std::uint32_t frame_id = 0;
    std::uint32_t frames_decoded = 0;
    std::uint16_t last_codec_id = 0;
    bool in_frame = false;
    std::uint64_t surface_memory = 0;  // surfaces and their NV12 mirrors
    std::uint64_t tile_memory = 0;     // progressive tile state, in the same budget
    std::uint64_t cache_memory = 0;
    // Planar commands decode here before their rows reach the surface, so a
    // failing command leaves the surface as it was; kept between commands.
    Bytes planar_rgba;

    void create(std::uint16_t id, std::uint16_t width, std::uint16_t height, std::uint8_t pixel_format);
    void remove(std::uint16_t id);  // DELETESURFACE
    void map_to_output(std::uint16_t id, std::uint32_t x, std::uint32_t y);
    void solid_fill(std::uint16_t id, const std::uint8_t colour[4], const std::vector<Rect>& rects);
    void surface_to_surface(std::uint16_t source, std::uint16_t dest, const Rect& rect,
                            const std::vector<std::pair<std::uint16_t, std::uint16_t>>& points);
    void surface_to_cache(std::uint16_t id, std::uint16_t slot, const Rect& rect);
    void cache_to_surface(std::uint16_t slot, std::uint16_t id,
                          const std::vector<std::pair<std::uint16_t, std::uint16_t>>& points);
    void evict(std::uint16_t slot);
    void reset();
    void surface_command(const WireToSurface& cmd);
    void update(Framebuffer& framebuffer);

private:
    Surface& get(std::uint16_t id);
};

}  // namespace velmora::rdp
