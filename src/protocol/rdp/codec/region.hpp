// Rectangles and y-x banded regions of the graphics side. The exact band
// decomposition matters: every rectangle of an intersection becomes one
// output rectangle for the callers.
#pragma once

#include <cstdint>
#include <vector>

namespace velmora::rdp {

struct Rect {
    std::uint16_t left = 0;
    std::uint16_t top = 0;
    std::uint16_t right = 0;   // exclusive
    std::uint16_t bottom = 0;  // exclusive

    // Fails when right < left or bottom < top.
    static Rect create(std::uint16_t left, std::uint16_t top, std::uint16_t right, std::uint16_t bottom);
    // Fails when x + width or y + height passes 65535 (width checked first).
    static Rect from_size(std::uint16_t x, std::uint16_t y, std::uint16_t width, std::uint16_t height);
    // Never fails; rectangles that do not meet give an empty one.
    static Rect intersect(const Rect& a, const Rect& b);

    std::uint16_t width() const noexcept { return std::uint16_t(right - left); }
    std::uint16_t height() const noexcept { return std::uint16_t(bottom - top); }
    bool empty() const noexcept { return left >= right || top >= bottom; }
    bool operator==(const Rect&) const = default;
};

// Merges touching bands of identical spans, in place.
void simplify_bands(std::vector<Rect>& rects);

struct Region {
    std::vector<Rect> rects;
    Rect extents;

    void union_rect(const Rect& r);
    Region intersect_rect(const Rect& r) const;
    bool empty() const noexcept { return rects.empty(); }
};

}  // namespace velmora::rdp
