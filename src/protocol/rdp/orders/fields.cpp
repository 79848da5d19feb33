/*
 * Reads the compact field encodings of drawing orders from a cursor: brushes, coordinates, glyph
 * bytes and delta lists. The two list readers take a bit mask first and then call read_delta_value
 * for the values it marks as sent. Each call consumes its bytes, so calls must follow the order of
 * the fields in the stream.
 */
#include "protocol/rdp/orders/orders.hpp"

namespace velmora::rdp::orders {

std::uint16_t brush_format_bpp(std::uint8_t format) {
    switch (format & 0x7F) {
    case 1: return 1;
    case 3: return 8;
    case 4: return 16;
    case 5: return 24;
    case 6: return 32;
    default: fail(RdpError::Protocol, "invalid brush bitmap format: 0x{:02x}", format & 0x7F);
    }
}

// A clear flag leaves its field as the caller passed it in, so values from an earlier read carry
// over.
void read_brush(ReadCursor& c, std::uint32_t flags, OrderBrush& brush) {
    if (flags & 0x01) brush.org_x = c.read_u8();
    if (flags & 0x02) brush.org_y = c.read_u8();
    if (flags & 0x04) brush.style = c.read_u8();
    if (flags & 0x08) brush.hatch = c.read_u8();
    if (brush.style & 0x80) brush.bpp = brush_format_bpp(brush.style);
    if (flags & 0x10) {
        auto extra = c.read_slice(7);
        // The seven bytes arrive last row first: the first goes to pattern[7], and hatch supplies
        // pattern[0].
        for (int i = 0; i < 7; ++i) brush.pattern[std::size_t(7 - i)] = extra[std::size_t(i)];
        brush.pattern[0] = brush.hatch;
    }
}

// Sign and magnitude: C1 02 gives -(1 * 256 + 2) = -258.
std::int32_t read_2byte_signed(ReadCursor& c) {
    std::uint8_t b = c.read_u8();
    std::int32_t magnitude = b & 0x3F;
    if (b & 0x80) magnitude = magnitude * 256 + c.read_u8();
    return (b & 0x40) ? -magnitude : magnitude;
}

std::uint16_t read_2byte_unsigned(ReadCursor& c) {
    std::uint8_t b = c.read_u8();
    if (b < 0x80) return b;
    return std::uint16_t((b & 0x7F) * 256 + c.read_u8());
}

// Two's complement with the sign in bit 6: 7F gives -1, and FF FE gives -1 * 256 + 254 = -2.
std::int32_t read_delta_value(ReadCursor& c) {
    std::uint8_t b = c.read_u8();
    std::int32_t v = (b & 0x40) ? std::int32_t(b & 0x7F) - 128 : std::int32_t(b & 0x3F);
    if (b & 0x80) v = v * 256 + c.read_u8();
    return v;
}

Bytes read_glyph_data(ReadCursor& c) {
    std::uint8_t n = c.read_u8();
    return c.read_vec(n);
}

std::vector<OrderRect> read_delta_rects(ReadCursor& c, std::size_t count) {
    if (count > 45) fail(RdpError::Protocol, "invalid delta rectangle count: {}", count);
    std::vector<OrderRect> rects(count);
    if (count == 0) return rects;
    ByteView zero = c.read_slice((count + 1) / 2);
    for (std::size_t i = 0; i < count; ++i) {
        std::uint8_t bits = zero[i / 2];
        if (i % 2 == 0) bits >>= 4;
        OrderRect& r = rects[i];
        // A set bit means nothing was sent: the position moves by 0, the size repeats the previous
        // rectangle's.
        r.left = (bits & 0x8) ? 0 : read_delta_value(c);
        r.top = (bits & 0x4) ? 0 : read_delta_value(c);
        r.width = (bits & 0x2) ? (i ? rects[i - 1].width : 0) : read_delta_value(c);
        r.height = (bits & 0x1) ? (i ? rects[i - 1].height : 0) : read_delta_value(c);
        if (i) {
            r.left += rects[i - 1].left;
            r.top += rects[i - 1].top;
        }
    }
    return rects;
}

std::vector<OrderPoint> read_delta_points(ReadCursor& c, std::size_t count) {
    std::vector<OrderPoint> points(count);
    if (count == 0) return points;
    ByteView zero = c.read_slice((count + 3) / 4);
    for (std::size_t j = 0; j < count; ++j) {
        // Two bits per point, high bits first; the points stay relative, unlike the rectangles.
        std::uint8_t bits = std::uint8_t(zero[j / 4] << (2 * (j % 4)));
        points[j].x = (bits & 0x80) ? 0 : read_delta_value(c);
        points[j].y = (bits & 0x40) ? 0 : read_delta_value(c);
    }
    return points;
}

}  // namespace velmora::rdp::orders
