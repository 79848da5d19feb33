#include "protocol/rdp/update/pointer.hpp"

#include <cstring>

namespace velmora::rdp {

void PointerCache::store(std::uint16_t index, CursorMessage message) {
    if (index >= kEntries)
        fail(RdpError::Protocol, "pointer cache index out of range: index={} limit={}", index, kEntries);
    entries_[index] = std::move(message);
}

CursorMessage PointerCache::get(std::uint16_t index) const {
    if (index >= kEntries || !entries_[index]) fail(RdpError::Protocol, "pointer cache miss: index={}", index);
    return entries_[index];
}

namespace pointer {

namespace {

std::size_t even(std::size_t n) { return (n + 1) & ~std::size_t(1); }

bool bit(const std::uint8_t* row, std::size_t x) { return (row[x / 8] >> (7 - x % 8)) & 1; }

}  // namespace

Bytes encode_hidden() { return {0}; }
Bytes encode_default() { return {1}; }

Bytes encode_image(const PointerImage& image) {
    WriteCursor w = WriteCursor::with_capacity(9 + image.rgba.size());
    w.write_u8(2);
    w.write_u16_le(image.hot_x);
    w.write_u16_le(image.hot_y);
    w.write_u16_le(image.width);
    w.write_u16_le(image.height);
    w.write_slice(image.rgba);
    return w.take();
}

PointerImage build_cursor_image(std::uint16_t hot_x, std::uint16_t hot_y, std::uint16_t width, std::uint16_t height,
                                std::uint16_t xor_bpp, ByteView xor_mask, ByteView and_mask, const Palette& palette) {
    if (width < 1 || width > kMaxSize || height < 1 || height > kMaxSize)
        fail(RdpError::Protocol, "unexpected pointer size: {}x{}", width, height);
    const std::size_t and_stride = even((width + 7u) / 8u);
    if (!and_mask.empty() && and_mask.size() < and_stride * height)
        fail(RdpError::Underrun, "pointer and-mask underrun: need {} have {}", and_stride * height, and_mask.size());
    std::size_t xor_stride = 0;
    switch (xor_bpp) {
    case 1: xor_stride = and_stride; break;
    case 4: xor_stride = even((width + 1u) / 2u); break;
    case 8: xor_stride = even(width); break;
    case 16: xor_stride = even(2u * width); break;
    case 24: xor_stride = even(3u * width); break;
    case 32: xor_stride = even(4u * width); break;
    default: fail(RdpError::Unsupported, "unsupported pointer color depth: {}", xor_bpp);
    }
    if ((xor_bpp == 4 || xor_bpp == 8) && !palette.present)
        fail(RdpError::Protocol, "received {}bpp pointer but the server has not sent a palette yet", xor_bpp);
    if (xor_mask.size() < xor_stride * height)
        fail(RdpError::Underrun, "pointer xor-mask underrun: need {} have {}", xor_stride * height, xor_mask.size());
    if (xor_bpp == 1 && and_mask.empty()) fail(RdpError::Protocol, "monochrome pointer is missing the and-mask");

    PointerImage img;
    img.hot_x = hot_x;
    img.hot_y = hot_y;
    img.width = width;
    img.height = height;
    img.rgba.assign(std::size_t(width) * height * 4, 0);
    auto put = [&](std::size_t r, std::size_t x, std::uint8_t cr, std::uint8_t cg, std::uint8_t cb, std::uint8_t a) {
        std::uint8_t* p = img.rgba.data() + (r * width + x) * 4;
        p[0] = cr, p[1] = cg, p[2] = cb, p[3] = a;
    };
    auto checker = [](std::size_t r, std::size_t x) -> std::uint8_t { return (r + x) % 2 == 0 ? 255 : 0; };

    if (xor_bpp == 1) {
        for (std::size_t r = 0; r < height; ++r) {
            const std::uint8_t* xr = xor_mask.data() + r * xor_stride;
            const std::uint8_t* ar = and_mask.data() + r * and_stride;
            for (std::size_t x = 0; x < width; ++x) {
                bool a = bit(ar, x), xb = bit(xr, x);
                if (!a)
                    xb ? put(r, x, 255, 255, 255, 255) : put(r, x, 0, 0, 0, 255);
                else if (xb) {
                    std::uint8_t c = checker(r, x);
                    put(r, x, c, c, c, 255);
                }  // else transparent, already zero
            }
        }
        return img;
    }
    for (std::size_t r = 0; r < height; ++r) {
        const std::size_t src = height - 1 - r;  // colour masks are bottom-up
        const std::uint8_t* xr = xor_mask.data() + src * xor_stride;
        const std::uint8_t* ar = and_mask.empty() ? nullptr : and_mask.data() + src * and_stride;
        for (std::size_t x = 0; x < width; ++x) {
            std::uint8_t c[4];
            switch (xor_bpp) {
            case 4:
            case 8: {
                std::size_t i = xor_bpp == 8 ? xr[x] : ((x % 2 == 0) ? xr[x / 2] >> 4 : xr[x / 2] & 0x0F);
                const auto& e = palette.entries[i];
                c[0] = e.red, c[1] = e.green, c[2] = e.blue, c[3] = e.alpha;
                break;
            }
            case 16: {
                std::uint32_t v = xr[2 * x] | (xr[2 * x + 1] << 8);
                c[0] = color::widen5(v >> 10), c[1] = color::widen5(v >> 5), c[2] = color::widen5(v), c[3] = 255;
                break;
            }
            case 24: c[0] = xr[3 * x + 2], c[1] = xr[3 * x + 1], c[2] = xr[3 * x], c[3] = 255; break;
            default: c[0] = xr[4 * x + 2], c[1] = xr[4 * x + 1], c[2] = xr[4 * x], c[3] = xr[4 * x + 3]; break;
            }
            bool a = ar && bit(ar, x);
            if (!a) {
                put(r, x, c[0], c[1], c[2], c[3]);
            } else if (c[0] == 255 && c[1] == 255 && c[2] == 255 && c[3] == 255) {
                std::uint8_t v = checker(r, x);
                put(r, x, v, v, v, 255);
            } else if (xor_bpp == 24 || (c[0] == 0 && c[1] == 0 && c[2] == 0 && c[3] == 255)) {
                // transparent
            } else {
                put(r, x, c[0], c[1], c[2], c[3]);
            }
        }
    }
    return img;
}

std::pair<std::uint16_t, PointerImage> parse_pointer_attribute(ReadCursor& r, std::uint16_t xor_bpp,
                                                               const Palette& palette) {
    std::uint16_t index = r.read_u16_le();
    std::uint16_t hx = r.read_u16_le(), hy = r.read_u16_le();
    std::uint16_t w = r.read_u16_le(), h = r.read_u16_le();
    std::uint16_t and_len = r.read_u16_le(), xor_len = r.read_u16_le();
    ByteView xor_mask = r.read_slice(xor_len);
    ByteView and_mask = r.read_slice(and_len);
    return {index, build_cursor_image(hx, hy, w, h, xor_bpp, xor_mask, and_mask, palette)};
}

std::pair<std::uint16_t, PointerImage> parse_new_pointer(ReadCursor& r, const Palette& palette) {
    std::uint16_t bpp = r.read_u16_le();
    return parse_pointer_attribute(r, bpp, palette);
}

std::pair<std::uint16_t, PointerImage> parse_large_pointer(ReadCursor& r, const Palette& palette) {
    std::uint16_t bpp = r.read_u16_le();
    std::uint16_t index = r.read_u16_le();
    std::uint16_t hx = r.read_u16_le(), hy = r.read_u16_le();
    std::uint16_t w = r.read_u16_le(), h = r.read_u16_le();
    std::uint32_t and_len = r.read_u32_le(), xor_len = r.read_u32_le();
    ByteView xor_mask = r.read_slice(xor_len);
    ByteView and_mask = r.read_slice(and_len);
    return {index, build_cursor_image(hx, hy, w, h, bpp, xor_mask, and_mask, palette)};
}

}  // namespace pointer
}  // namespace velmora::rdp
