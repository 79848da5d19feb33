/*
 * Decodes the bodies of secondary orders, which fill the bitmap, glyph and brush caches rather
 * than draw. The dispatcher hands each reader a cursor confined to one order's body, plus the flag
 * word from the order header for the readers that take one. That word packs cache id, depth, glyph
 * count and optional-field bits, so a body can be understood only together with it. Fields must be
 * read in wire order, because each read moves the shared cursor. Brush rows are turned upside down
 * here, so the record already holds them in painting order.
 */
#include <algorithm>

#include "protocol/rdp/orders/orders.hpp"

namespace velmora::rdp::orders {

namespace {

constexpr std::uint16_t NO_BITMAP_COMPRESSION_HDR = 0x0400;
constexpr std::uint16_t CBR2_HEIGHT_SAME_AS_WIDTH = 0x0080;
constexpr std::uint16_t CBR2_PERSISTENT_KEY_PRESENT = 0x0100;
constexpr std::uint16_t CBR2_DO_NOT_CACHE = 0x0800;
constexpr std::uint16_t CG_GLYPH_UNICODE_PRESENT = 0x10;

// 0 means the id names no depth: revision 2 rejects the order, revision 3 falls back to its own
// depth byte.
std::uint16_t bpp_from_id(std::uint16_t id) {
    switch (id) {
    case 3: return 8;
    case 4: return 16;
    case 5: return 24;
    case 6: return 32;
    default: return 0;
    }
}

// The top two bits of the first byte count the bytes that follow, and its low six bits are the
// most significant part of the value. The bytes 80 40 00 give n = 2 and 0x4000, which is 16384.
std::uint32_t read_4byte_unsigned(ReadCursor& c) {
    std::uint8_t b = c.read_u8();
    std::uint32_t v = b & 0x3F;
    for (int i = 0, n = b >> 6; i < n; ++i) v = v * 256 + c.read_u8();
    return v;
}

Bytes read_data(ReadCursor& c, std::size_t n) {
    if (n == 0) fail(RdpError::Protocol, "cache bitmap data is empty");
    return c.read_vec(n);
}

}  // namespace

Order::CacheBitmap read_cache_bitmap(ReadCursor& body, bool compressed, std::uint16_t extra_flags) {
    Order::CacheBitmap o;
    o.cache_id = body.read_u8();
    body.skip(1);
    o.width = body.read_u8();
    o.height = body.read_u8();
    o.bpp = body.read_u8();
    if (o.bpp == 0 || o.bpp > 32) fail(RdpError::Protocol, "invalid cache bitmap color depth: {}", o.bpp);
    std::uint16_t length = body.read_u16_le();
    o.cache_index = body.read_u16_le();
    std::size_t data_length = length;
    // The length counts the 8-byte compression header when there is one, so it is taken off. A
    // length of exactly 8 leaves nothing and fails in read_data.
    if (compressed && !(extra_flags & NO_BITMAP_COMPRESSION_HDR)) {
        body.skip(8);
        if (length < 8)
            fail(RdpError::Protocol, "cache bitmap length too short for compression header: {}", length);
        data_length = length - 8u;
    }
    o.data = read_data(body, data_length);
    o.compressed = compressed;
    return o;
}

Order::CacheBitmap read_cache_bitmap_v2(ReadCursor& body, bool compressed, std::uint16_t extra_flags) {
    Order::CacheBitmap o;
    std::uint16_t id = (extra_flags >> 3) & 0x0F;
    o.bpp = bpp_from_id(id);
    if (!o.bpp) fail(RdpError::Protocol, "invalid cache bitmap color depth id: {}", id);
    if (extra_flags & CBR2_PERSISTENT_KEY_PRESENT) {
        std::uint32_t key1 = body.read_u32_le();
        o.key = std::pair{key1, body.read_u32_le()};
    }
    o.width = read_2byte_unsigned(body);
    o.height = (extra_flags & CBR2_HEIGHT_SAME_AS_WIDTH) ? o.width : read_2byte_unsigned(body);
    std::uint32_t length = read_4byte_unsigned(body);
    o.cache_index = read_2byte_unsigned(body);
    // The index is read even when it is then replaced, since the cursor has to pass it to reach
    // the data.
    if (extra_flags & CBR2_DO_NOT_CACHE) o.cache_index = CACHE_BITMAP_WAITING_LIST_INDEX;
    std::size_t data_length = length;
    if (compressed && !(extra_flags & NO_BITMAP_COMPRESSION_HDR)) {
        body.skip(2);
        // The size inside the compression header replaces the length read earlier.
        data_length = body.read_u16_le();
        body.skip(4);
    }
    // xrdp writes the length of a 64 x 64 32-bpp bitmap (16384) into the
    // 14-bit form, where it wraps to 0; the order's own length still bounds
    // the pixels, so an uncompressed order takes the rest of its body.
    if (!compressed && data_length == 0) data_length = body.remaining();
    o.data = read_data(body, data_length);
    o.cache_id = extra_flags & 7;
    o.compressed = compressed;
    return o;
}

Order::CacheBitmap read_cache_bitmap_v3(ReadCursor& body, std::uint16_t extra_flags) {
    Order::CacheBitmap o;
    o.cache_index = body.read_u16_le();
    if (extra_flags & CBR2_DO_NOT_CACHE) o.cache_index = CACHE_BITMAP_WAITING_LIST_INDEX;
    std::uint32_t key1 = body.read_u32_le();
    o.key = std::pair{key1, body.read_u32_le()};
    std::uint8_t bpp = body.read_u8();
    if (bpp == 0 || bpp > 32) fail(RdpError::Protocol, "invalid cache bitmap v3 color depth: {}", bpp);
    std::uint16_t from_id = bpp_from_id((extra_flags >> 3) & 0x0F);
    // A known depth id in the flags wins over the byte: flags of 0x30 give id 6, so 32. The byte
    // must still be within 1 to 32.
    o.bpp = from_id ? from_id : bpp;
    body.skip(2);
    o.codec_id = body.read_u8();
    o.compressed = *o.codec_id != 0;
    o.width = body.read_u16_le();
    o.height = body.read_u16_le();
    o.data = read_data(body, body.read_u32_le());
    o.cache_id = extra_flags & 7;
    return o;
}

Order::CacheGlyph read_cache_glyph(ReadCursor& body, std::uint16_t extra_flags) {
    Order::CacheGlyph o;
    o.cache_id = std::uint8_t(extra_flags & 0x0F);
    std::size_t count = extra_flags >> 8;
    o.glyphs.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        CachedGlyph g;
        g.cache_index = body.read_u8();
        g.x = read_2byte_signed(body);
        g.y = read_2byte_signed(body);
        g.cx = read_2byte_unsigned(body);
        g.cy = read_2byte_unsigned(body);
        // Rows are padded to whole bytes and the glyph to a multiple of four, and the padding
        // stays in the data. A 9 x 5 glyph has 2 * 5 = 10 bytes and reads 12.
        std::size_t size = std::size_t(g.cy) * ((g.cx + 7u) / 8u);
        g.data = body.read_vec((size + 3) & ~std::size_t(3));
        o.glyphs.push_back(std::move(g));
    }
    if (extra_flags & CG_GLYPH_UNICODE_PRESENT) body.skip(2 * count);
    return o;
}

// Row i comes from row 7 - i, so the data must hold eight full rows.
Bytes flip_rows(ByteView data, std::size_t row_length) {
    Bytes out(data.size());
    for (std::size_t i = 0; i < 8 && (i + 1) * row_length <= data.size(); ++i)
        std::copy_n(data.data() + (7 - i) * row_length, row_length, out.data() + i * row_length);
    return out;
}

// Expands two-bit palette indices, four to a byte and two bytes to a row, into b bytes per pixel.
Bytes decompress_brush(ReadCursor& body, std::size_t b) {
    ByteView indices = body.read_slice(16);
    ByteView palette = body.read_slice(4 * b);
    Bytes out(64 * b);
    for (std::size_t r = 0; r < 8; ++r) {
        std::uint8_t* row = out.data() + (7 - r) * 8 * b;
        for (std::size_t p = 0; p < 8; ++p) {
            std::uint8_t byte = indices[2 * r + p / 4];
            // The leftmost pixel sits in the highest bits: p = 5 uses the row's second byte,
            // shifted right by 4.
            std::size_t index = (byte >> (6 - 2 * (p % 4))) & 3;
            std::copy_n(palette.data() + index * b, b, row + p * b);
        }
    }
    return out;
}

Order::CacheBrush read_cache_brush(ReadCursor& body) {
    Order::CacheBrush o;
    o.cache_index = body.read_u8();
    o.bpp = brush_format_bpp(body.read_u8());
    std::uint8_t cx = body.read_u8();
    std::uint8_t cy = body.read_u8();
    body.skip(1);  // style
    std::uint8_t length = body.read_u8();
    if (cx != 8 || cy != 8) fail(RdpError::Protocol, "invalid cache brush size: {}x{}", cx, cy);
    if (o.bpp == 1) {
        if (length != 8) fail(RdpError::Protocol, "invalid monochrome cache brush length: {}", length);
        o.data = flip_rows(body.read_slice(8), 1);
        return o;
    }
    std::size_t b = o.bpp / 8u;
    // Only this exact length, such as 24 for 16 bpp, marks the palette form. Otherwise the size
    // comes from the depth, as a 32-bpp brush takes 256 bytes, more than the length byte can hold.
    if (length == 4 * b + 16)
        o.data = decompress_brush(body, b);
    else
        o.data = flip_rows(body.read_slice(64 * b), 8 * b);
    return o;
}

}  // namespace velmora::rdp::orders
