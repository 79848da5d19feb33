// Images made ready for the vision model: brought within a pixel budget and,
// where that pays, re-encoded as JPEG; very long images are cut into
// overlapping tiles along their long side so that text stays legible.
// Pure and CPU-bound: callers run it on the blocking pool. Nothing fails:
// an image that does not decode passes through as it came.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

struct PrepareOptions {
    std::optional<std::uint32_t> max_pixels;   // absent or 0: no budget
    std::optional<std::uint8_t> jpeg_quality;  // absent: 88; clamped to 50..100
};

struct PreparedImage {
    std::string bytes;
    std::string mime;  // "image/jpeg" when encoded here, else the caller's type
    std::uint32_t width = 0;   // 0 when the bytes passed through undecoded
    std::uint32_t height = 0;
};

struct Prepared {
    std::vector<PreparedImage> parts;  // along the long side
    bool tiled = false;
    bool resized = false;
};

namespace image_prepare {

inline constexpr std::size_t kReencodeAbove = 204800;
inline constexpr std::uint64_t kDecodeMemory = 536870912;
inline constexpr std::uint32_t kMaxTiles = 12;
inline constexpr std::uint32_t kOverlap = 120;

Prepared prepare(std::string bytes, const std::string& mime, const PrepareOptions& options);
// One image, never tiled (images attached to a chat message).
PreparedImage prepare_inline(std::string bytes, const std::string& mime, const PrepareOptions& options);

// 8-bit pixels as a PNG (fast compression); `bgr` when the rows hold blue
// first. None when the encoder fails.
std::optional<std::string> encode_png(const std::uint8_t* pixels, std::uint32_t w, std::uint32_t h,
                                      std::size_t stride, bool bgr);

// ---- pieces, exposed for their tests

std::uint8_t quality_of(const PrepareOptions& options);
// The size a w × h image is scaled to under budget m (m < w × h).
std::pair<std::uint32_t, std::uint32_t> shrink_size(std::uint32_t w, std::uint32_t h, std::uint64_t m);
// The ranges [first, end) along the long axis of the tiles of a w × h image.
struct Band {
    std::uint32_t first;
    std::uint32_t end;
};
std::vector<Band> tile_bands(std::uint32_t w, std::uint32_t h, std::uint64_t m);

}  // namespace image_prepare
}  // namespace velmora
