/*
 * Keeps an area as a list of rectangles in horizontal bands: those of a band share top and bottom
 * and run left to right, and bands run top to bottom. A union rebuilds the list band by band, an
 * intersection clips it, and results that may span several bands go through simplify_bands. The
 * scans and early exits rely on that order, so rectangles must enter through union_rect rather
 * than be appended in arbitrary order.
 */
#include "protocol/rdp/codec/region.hpp"

#include <algorithm>

#include "protocol/rdp/core/error.hpp"

namespace velmora::rdp {

Rect Rect::create(std::uint16_t left, std::uint16_t top, std::uint16_t right, std::uint16_t bottom) {
    // Equal edges pass, so an empty rectangle is valid here.
    if (right < left || bottom < top)
        fail(RdpError::Protocol, "invalid rectangle coordinates: ({},{})-({},{})", left, top, right, bottom);
    return Rect{left, top, right, bottom};
}

Rect Rect::from_size(std::uint16_t x, std::uint16_t y, std::uint16_t width, std::uint16_t height) {
    // Summed in 32 bits so the test sees the carry. The far edge is exclusive: 65471 + 64 = 65535
    // passes and 65472 + 64 fails.
    if (std::uint32_t(x) + width > 0xFFFF)
        fail(RdpError::Protocol, "rectangle width overflow: {}+{}", x, width);
    if (std::uint32_t(y) + height > 0xFFFF)
        fail(RdpError::Protocol, "rectangle height overflow: {}+{}", y, height);
    return Rect{x, y, std::uint16_t(x + width), std::uint16_t(y + height)};
}

Rect Rect::intersect(const Rect& a, const Rect& b) {
    Rect r;
    r.left = std::max(a.left, b.left);
    r.top = std::max(a.top, b.top);
    // Bounded below by the new left edge, so spans 0-10 and 20-30 give 20-20 instead of a negative
    // width.
    r.right = std::max(r.left, std::min(a.right, b.right));
    r.bottom = std::max(r.top, std::min(a.bottom, b.bottom));
    return r;
}

namespace {

// Index just past the band that begins at start; rectangles of a band are recognised by their
// shared top.
std::size_t band_end(const std::vector<Rect>& rects, std::size_t start) {
    std::size_t end = start;
    while (end < rects.size() && rects[end].top == rects[start].top) ++end;
    return end;
}

}  // namespace

void simplify_bands(std::vector<Rect>& rects) {
    if (rects.size() <= 1) return;
    std::size_t a = 0;
    while (a < rects.size()) {
        std::size_t a_end = band_end(rects, a);
        if (a_end >= rects.size()) break;
        std::size_t b_end = band_end(rects, a_end);
        // Bands merge when the first ends where the second starts and both hold the same number of
        // spans with equal edges.
        bool same = rects[a].bottom == rects[a_end].top && b_end - a_end == a_end - a;
        for (std::size_t i = 0; same && i < a_end - a; ++i)
            same = rects[a + i].left == rects[a_end + i].left && rects[a + i].right == rects[a_end + i].right;
        if (!same) {
            a = a_end;
            continue;
        }
        const std::uint16_t bottom = rects[a_end].bottom;
        // The index a stays where it is after a merge, so the grown band is compared with the next
        // one and three equal bands collapse into one.
        for (std::size_t i = a; i < a_end; ++i) rects[i].bottom = bottom;
        rects.erase(rects.begin() + std::ptrdiff_t(a_end), rects.begin() + std::ptrdiff_t(b_end));
    }
}

void Region::union_rect(const Rect& r) {
    if (rects.empty()) {
        rects.assign(1, r);
        extents = r;
        return;
    }
    std::vector<Rect> out;
    out.reserve(rects.size() + 1);
    const Rect ext = extents;
    // The part of r above all existing bands becomes a band of its own.
    if (r.top < ext.top) out.push_back({r.left, r.top, r.right, std::min(r.bottom, ext.top)});
    const std::size_t n = rects.size();
    for (std::size_t i = 0; i < n;) {
        const std::size_t j = band_end(rects, i);
        const std::uint16_t bt = rects[i].top, bb = rects[i].bottom;
        auto copy_band = [&](std::uint16_t top, std::uint16_t bottom) {
            for (std::size_t k = i; k < j; ++k) out.push_back({rects[k].left, top, rects[k].right, bottom});
        };
        bool untouched = r.top >= bb || bt >= r.bottom;
        // When r lies within the band's height and one span already covers its width, the band is
        // copied unchanged instead of being split.
        if (!untouched && bt <= r.top && r.bottom <= bb) {
            for (std::size_t k = i; k < j && !untouched; ++k)
                untouched = rects[k].left <= r.left && rects[k].right >= r.right;
        }
        if (untouched) {
            copy_band(bt, bb);
        } else {
            // A band that r crosses is cut into up to three: band 0-30 with r 10-20 gives 0-10,
            // 10-20 and 20-30, with r merged into the middle one.
            if (bt < r.top) copy_band(bt, r.top);
            const std::uint16_t zt = std::max(bt, r.top), zb = std::min(bb, r.bottom);
            std::size_t k = i;
            // Strict comparison, so a span ending exactly at r.left is joined: 0-10 and 10-20
            // become 0-20.
            for (; k < j && rects[k].right < r.left; ++k) out.push_back({rects[k].left, zt, rects[k].right, zb});
            const std::uint16_t left = k < j ? std::min(r.left, rects[k].left) : r.left;
            while (k < j && rects[k].right < r.right) ++k;
            std::uint16_t right = r.right;
            // Also strict, but here a span starting exactly at r.right stays separate: r 10-20
            // beside 20-30 gives two rectangles. Changing either test changes the decomposition
            // callers receive.
            if (k < j && rects[k].left < r.right) right = rects[k++].right;
            out.push_back({left, zt, right, zb});
            for (; k < j; ++k) out.push_back({rects[k].left, zt, rects[k].right, zb});
            if (r.bottom < bb) copy_band(r.bottom, bb);
        }
        if (j < n) {
            const std::uint16_t nt = rects[j].top;
            // Fills the gap between this band and the next where r passes through it.
            if (bb != nt && bb < r.bottom && r.top < nt)
                out.push_back({r.left, std::max(bb, r.top), r.right, std::min(r.bottom, nt)});
        }
        i = j;
    }
    if (ext.bottom < r.bottom) out.push_back({r.left, std::max(ext.bottom, r.top), r.right, r.bottom});
    extents = Rect{std::min(ext.left, r.left), std::min(ext.top, r.top), std::max(ext.right, r.right),
                   std::max(ext.bottom, r.bottom)};
    rects = std::move(out);
    simplify_bands(rects);
}

Region Region::intersect_rect(const Rect& r) const {
    Region result;
    if (rects.empty()) return result;
    if (rects.size() == 1) {
        Rect c{std::max(extents.left, r.left), std::max(extents.top, r.top), std::min(extents.right, r.right),
               std::min(extents.bottom, r.bottom)};
        if (c.left < c.right && c.top < c.bottom) {
            result.rects.push_back(c);
            result.extents = c;
        }
        return result;
    }
    result.rects.reserve(rects.size());
    for (const Rect& s : rects) {
        // Bands are ordered by top, so nothing further down can meet r.
        if (s.top >= r.bottom) break;
        Rect c{std::max(s.left, r.left), std::max(s.top, r.top), std::min(s.right, r.right),
               std::min(s.bottom, r.bottom)};
        if (!(c.left < c.right && c.top < c.bottom)) continue;
        Rect& e = result.extents;
        // The first piece sets the extents; joining it with the default rectangle would pull them
        // to 0,0.
        if (e.left == e.right || e.top == e.bottom) {
            e = c;
        } else {
            e = Rect{std::min(e.left, c.left), std::min(e.top, c.top), std::max(e.right, c.right),
                     std::max(e.bottom, c.bottom)};
        }
        result.rects.push_back(c);
    }
    // Clipping can make neighbouring bands equal: spans 0-50 and 0-80 cut at 40 both become 0-40
    // and merge if they touch.
    simplify_bands(result.rects);
    return result;
}

}  // namespace velmora::rdp
