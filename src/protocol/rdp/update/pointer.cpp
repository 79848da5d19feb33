/*
 * Reads pointer shapes from server updates and turns their masks into cursor messages for the user
 * interface. The read functions take the fields off the cursor, check_shape validates them and
 * works out the row strides, and only then does paint write pixels, with no bounds checks of its
 * own. build_cursor_message paints straight into the message, while the parse functions go through
 * PointerImage, which encode_image turns into the same layout. PointerCache keeps finished
 * messages by index.
 */
#include "protocol/rdp/update/pointer.hpp"

#include <cstring>

namespace velmora::rdp {

void PointerCache::store(std::uint16_t index, CursorMessage message) {
    if (index >= kEntries)
        fail(RdpError::Protocol, "pointer cache index out of range: index={} limit={}", index, kEntries);
    entries_[index] = std::move(message);
}

// An empty slot fails just as an index out of range does, so callers never receive a null message.
CursorMessage PointerCache::get(std::uint16_t index) const {
    if (index >= kEntries || !entries_[index]) fail(RdpError::Protocol, "pointer cache miss: index={}", index);
    return entries_[index];
}

namespace pointer {

namespace {

// Rounds up to a multiple of two, since mask rows are padded to whole 16-bit words: 3 gives 4, and
// 4 stays 4.
std::size_t even(std::size_t n) { return (n + 1) & ~std::size_t(1); }

// The leftmost pixel is the highest bit of its byte: x = 10 reads bit 5 of row[1].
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

namespace {

struct Masks {
    std::size_t xor_stride = 0, and_stride = 0;
};

// Every check on the shape and its masks, before a pixel is written.
Masks check_shape(const PointerShape& s, const Palette& palette) {
    const std::uint16_t width = s.width, height = s.height, xor_bpp = s.xor_bpp;
    if (width < 1 || width > kMaxSize || height < 1 || height > kMaxSize)
        fail(RdpError::Protocol, "unexpected pointer size: {}x{}", width, height);
    Masks m;
    m.and_stride = even((width + 7u) / 8u);
    // An empty and-mask passes here; paint_colour then leaves each pixel its own colour.
    if (!s.and_mask.empty() && s.and_mask.size() < m.and_stride * height)
        fail(RdpError::Underrun, "pointer and-mask underrun: need {} have {}", m.and_stride * height,
             s.and_mask.size());
    switch (xor_bpp) {
    case 1: m.xor_stride = m.and_stride; break;
    case 4: m.xor_stride = even((width + 1u) / 2u); break;
    case 8: m.xor_stride = even(width); break;
    case 16: m.xor_stride = even(2u * width); break;
    case 24: m.xor_stride = even(3u * width); break;
    case 32: m.xor_stride = even(4u * width); break;
    default: fail(RdpError::Unsupported, "unsupported pointer color depth: {}", xor_bpp);
    }
    // Pixels of these depths are palette indexes, which have no colour until a palette has
    // arrived.
    if ((xor_bpp == 4 || xor_bpp == 8) && !palette.present)
        fail(RdpError::Protocol, "received {}bpp pointer but the server has not sent a palette yet", xor_bpp);
    if (s.xor_mask.size() < m.xor_stride * height)
        fail(RdpError::Underrun, "pointer xor-mask underrun: need {} have {}", m.xor_stride * height,
             s.xor_mask.size());
    // The monochrome branch of paint reads the and-mask with no test for an empty one.
    if (xor_bpp == 1 && s.and_mask.empty()) fail(RdpError::Protocol, "monochrome pointer is missing the and-mask");
    return m;
}

// Red takes the lowest byte, so on a little-endian machine the copy in put lays the bytes out as
// R, G, B, A.
std::uint32_t rgba(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
    return std::uint32_t(r) | (std::uint32_t(g) << 8) | (std::uint32_t(b) << 16) | (std::uint32_t(a) << 24);
}

// A byte copy because the target may be unaligned: in a message the pixels begin at offset 9.
void put(std::uint8_t* out, std::uint32_t v) { std::memcpy(out, &v, 4); }

// Stands in for pixels that would invert the screen, which an RGBA image cannot express: white and
// black alternate, (0,0) white and (0,1) black.
std::uint32_t checker(std::size_t r, std::size_t x) { return (r + x) % 2 == 0 ? 0xFFFFFFFFu : rgba(0, 0, 0, 255); }

// The colour of pixel x of a colour mask row, as R G B A.
template <int Bpp>
std::uint32_t xor_colour(const std::uint8_t* xr, std::size_t x, const Palette& palette) {
    if constexpr (Bpp == 4 || Bpp == 8) {
        // At 4bpp the left pixel is the high half of the byte: 0xA3 gives entry 10, then entry 3.
        std::size_t i = Bpp == 8 ? xr[x] : ((x % 2 == 0) ? xr[x / 2] >> 4 : xr[x / 2] & 0x0F);
        const auto& e = palette.entries[i];
        return rgba(e.red, e.green, e.blue, e.alpha);
    } else if constexpr (Bpp == 16) {
        std::uint32_t v = xr[2 * x] | (xr[2 * x + 1] << 8);
        return rgba(color::widen5(v >> 10), color::widen5(v >> 5), color::widen5(v), 255);
    } else if constexpr (Bpp == 24) {
        return rgba(xr[3 * x + 2], xr[3 * x + 1], xr[3 * x], 255);
    } else {
        // The fourth byte is used as the alpha as it comes, where 16bpp and 24bpp are opaque.
        return rgba(xr[4 * x + 2], xr[4 * x + 1], xr[4 * x], xr[4 * x + 3]);
    }
}

// Colour masks are bottom-up; `out` is top row first and gets every pixel.
template <int Bpp>
void paint_colour(const PointerShape& s, const Masks& m, const Palette& palette, std::uint8_t* out) {
    const std::size_t width = s.width, height = s.height;
    const std::uint32_t white = 0xFFFFFFFFu, black = rgba(0, 0, 0, 255);
    for (std::size_t r = 0; r < height; ++r) {
        // With a height of 32, output row 0 comes from mask row 31; both masks are flipped alike.
        const std::size_t src = height - 1 - r;
        const std::uint8_t* xr = s.xor_mask.data() + src * m.xor_stride;
        const std::uint8_t* ar = s.and_mask.empty() ? nullptr : s.and_mask.data() + src * m.and_stride;
        std::uint8_t* row = out + r * width * 4;
        for (std::size_t x = 0; x < width; ++x) {
            const std::uint32_t c = xor_colour<Bpp>(xr, x, palette);
            std::uint32_t v = c;
            // A set and-bit turns white into the checker pattern and opaque black into
            // transparency. Other colours are kept, except at 24bpp, where everything but white
            // becomes transparent.
            if (ar && bit(ar, x)) {
                if (c == white)
                    v = checker(r, x);
                else if (Bpp == 24 || c == black)
                    v = 0;  // transparent
            }
            put(row + x * 4, v);
        }
    }
}

void paint(const PointerShape& s, const Masks& m, const Palette& palette, std::uint8_t* out) {
    switch (s.xor_bpp) {
    case 1:
        // Unlike the colour depths, monochrome masks are read top row first.
        for (std::size_t r = 0; r < s.height; ++r) {
            const std::uint8_t* xr = s.xor_mask.data() + r * m.xor_stride;
            const std::uint8_t* ar = s.and_mask.data() + r * m.and_stride;
            std::uint8_t* row = out + r * std::size_t(s.width) * 4;
            for (std::size_t x = 0; x < s.width; ++x) {
                const bool a = bit(ar, x), xb = bit(xr, x);
                // And 0 gives the xor bit as black or white; and 1 gives transparent for xor 0 and
                // the checker for xor 1.
                put(row + x * 4, !a ? (xb ? 0xFFFFFFFFu : rgba(0, 0, 0, 255)) : xb ? checker(r, x) : 0);
            }
        }
        return;
    case 4: return paint_colour<4>(s, m, palette, out);
    case 8: return paint_colour<8>(s, m, palette, out);
    case 16: return paint_colour<16>(s, m, palette, out);
    case 24: return paint_colour<24>(s, m, palette, out);
    // check_shape has refused every other depth, so only 32 arrives here.
    default: return paint_colour<32>(s, m, palette, out);
    }
}

}  // namespace

PointerImage build_cursor_image(std::uint16_t hot_x, std::uint16_t hot_y, std::uint16_t width, std::uint16_t height,
                                std::uint16_t xor_bpp, ByteView xor_mask, ByteView and_mask, const Palette& palette) {
    const PointerShape s{0, hot_x, hot_y, width, height, xor_bpp, xor_mask, and_mask};
    // Must come before the resize: it caps the image at 384 x 384 pixels, 589,824 bytes.
    const Masks m = check_shape(s, palette);
    PointerImage img;
    img.hot_x = hot_x;
    img.hot_y = hot_y;
    img.width = width;
    img.height = height;
    img.rgba.resize(std::size_t(width) * height * 4);
    paint(s, m, palette, img.rgba.data());
    return img;
}

Bytes build_cursor_message(const PointerShape& s, const Palette& palette) {
    const Masks m = check_shape(s, palette);
    // The same layout as encode_image writes, so the two must change together.
    Bytes out(9 + std::size_t(s.width) * s.height * 4);
    out[0] = 2;
    const std::uint16_t header[] = {s.hot_x, s.hot_y, s.width, s.height};
    for (std::size_t i = 0; i < 4; ++i) {
        // Low byte first: a width of 32 puts 0x20 in out[5] and 0 in out[6].
        out[1 + 2 * i] = std::uint8_t(header[i]);
        out[2 + 2 * i] = std::uint8_t(header[i] >> 8);
    }
    paint(s, m, palette, out.data() + 9);
    return out;
}

namespace {

// From the cache index on; the large form has 32-bit mask lengths.
template <bool Large>
PointerShape read_shape(ReadCursor& r, std::uint16_t xor_bpp) {
    PointerShape s;
    s.xor_bpp = xor_bpp;
    s.index = r.read_u16_le();
    s.hot_x = r.read_u16_le(), s.hot_y = r.read_u16_le();
    s.width = r.read_u16_le(), s.height = r.read_u16_le();
    const std::uint32_t and_len = Large ? r.read_u32_le() : r.read_u16_le();
    const std::uint32_t xor_len = Large ? r.read_u32_le() : r.read_u16_le();
    // The lengths come and-mask first, the data xor-mask first; swapping either pair would mix the
    // masks up.
    s.xor_mask = r.read_slice(xor_len);
    s.and_mask = r.read_slice(and_len);
    return s;
}

}  // namespace

PointerShape read_pointer_attribute(ReadCursor& r, std::uint16_t xor_bpp) { return read_shape<false>(r, xor_bpp); }

PointerShape read_new_pointer(ReadCursor& r) {
    std::uint16_t bpp = r.read_u16_le();
    return read_shape<false>(r, bpp);
}

PointerShape read_large_pointer(ReadCursor& r) {
    std::uint16_t bpp = r.read_u16_le();
    return read_shape<true>(r, bpp);
}

namespace {

std::pair<std::uint16_t, PointerImage> image_of(const PointerShape& s, const Palette& palette) {
    // The image owns its pixels, so it can outlive the update that the shape's masks point into.
    return {s.index, build_cursor_image(s.hot_x, s.hot_y, s.width, s.height, s.xor_bpp, s.xor_mask, s.and_mask, palette)};
}

}  // namespace

std::pair<std::uint16_t, PointerImage> parse_pointer_attribute(ReadCursor& r, std::uint16_t xor_bpp,
                                                               const Palette& palette) {
    return image_of(read_pointer_attribute(r, xor_bpp), palette);
}

std::pair<std::uint16_t, PointerImage> parse_new_pointer(ReadCursor& r, const Palette& palette) {
    return image_of(read_new_pointer(r), palette);
}

std::pair<std::uint16_t, PointerImage> parse_large_pointer(ReadCursor& r, const Palette& palette) {
    return image_of(read_large_pointer(r), palette);
}

}  // namespace pointer
}  // namespace velmora::rdp
