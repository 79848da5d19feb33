// Drawing orders: field encodings, primary orders against their stored state,
// secondary cache orders and the order stream.
#include <gtest/gtest.h>

#include "protocol/rdp/orders/orders.hpp"
#include "protocol/rdp/rdp_test_util.hpp"

namespace velmora::rdp {
namespace orders_test {

using test::bytes;
using test::concat;

// Runs a reader over `in` and checks that it consumed all of it.
template <class F>
auto read_all(const Bytes& in, F&& f) {
    ReadCursor c(in);
    auto v = f(c);
    EXPECT_EQ(c.remaining(), 0u);
    return v;
}

TEST(RdpOrderFields, two_byte_and_delta_encodings) {
    struct Case {
        Bytes in;
        int want;
        int kind;  // 0 signed, 1 unsigned, 2 delta
    };
    for (const auto& c : std::vector<Case>{{bytes({0xC1, 0x02}), -258, 0},
                                           {bytes({0x40}), 0, 0},
                                           {bytes({0x05}), 5, 0},
                                           {bytes({0x81, 0x02}), 258, 1},
                                           {bytes({0x7F}), 127, 1},
                                           {bytes({0x7F}), -1, 2},
                                           {bytes({0x3F}), 63, 2},
                                           {bytes({0x40}), -64, 2},
                                           {bytes({0x80, 0x01}), 1, 2},
                                           {bytes({0xFF, 0xFF}), -1, 2},
                                           {bytes({0xC0, 0x00}), -16384, 2}}) {
        int got = read_all(c.in, [&](ReadCursor& r) {
            return c.kind == 0 ? orders::read_2byte_signed(r)
                   : c.kind == 1 ? int(orders::read_2byte_unsigned(r))
                                 : orders::read_delta_value(r);
        });
        EXPECT_EQ(got, c.want) << "kind " << c.kind << " first byte " << int(c.in[0]);
    }
    Bytes two = bytes({0x81});
    EXPECT_RDP_ERROR(read_all(two, [](ReadCursor& r) { return orders::read_2byte_signed(r); }), RdpError::Underrun,
                     "need 1 bytes, have 0");
}

TEST(RdpOrderFields, delta_rectangles_accumulate_and_count_is_capped) {
    Bytes in = bytes({0x30, 0x00, 10, 20, 5, 5, 3, 4, 1, 1, 7, 8});
    auto rects = read_all(in, [](ReadCursor& r) { return orders::read_delta_rects(r, 3); });
    ASSERT_EQ(rects.size(), 3u);
    EXPECT_EQ(rects[0], (OrderRect{10, 20, 0, 0}));
    EXPECT_EQ(rects[1], (OrderRect{15, 25, 3, 4}));
    EXPECT_EQ(rects[2], (OrderRect{16, 26, 7, 8}));

    Bytes zeros(23, 0xFF);
    EXPECT_EQ(read_all(zeros, [](ReadCursor& r) { return orders::read_delta_rects(r, 45); }).size(), 45u);
    ReadCursor r(zeros);
    EXPECT_RDP_ERROR(orders::read_delta_rects(r, 46), RdpError::Protocol, "invalid delta rectangle count: 46");
    EXPECT_EQ(r.remaining(), zeros.size());
}

TEST(RdpOrderFields, delta_points_stay_relative) {
    // Point 0: x zero; point 1: y zero; zero bits 0x80 | (0x40 >> 2).
    Bytes in = bytes({0x90, 0x7F, 0x05});
    auto pts = read_all(in, [](ReadCursor& r) { return orders::read_delta_points(r, 2); });
    ASSERT_EQ(pts.size(), 2u);
    EXPECT_EQ(pts[0], (OrderPoint{0, -1}));
    EXPECT_EQ(pts[1], (OrderPoint{5, 0}));
}

TEST(RdpOrderFields, brush_pattern_style_and_coordinates) {
    OrderBrush b;
    Bytes in = bytes({0x81, 0xAA, 1, 2, 3, 4, 5, 6, 7});
    read_all(in, [&](ReadCursor& r) {
        orders::read_brush(r, 0x04 | 0x08 | 0x10, b);
        return 0;
    });
    EXPECT_EQ(b.bpp, 1);
    EXPECT_EQ(b.pattern, (std::array<std::uint8_t, 8>{0xAA, 7, 6, 5, 4, 3, 2, 1}));

    OrderBrush bad;
    Bytes style = bytes({0x82});
    ReadCursor r(style);
    EXPECT_RDP_ERROR(orders::read_brush(r, 0x04, bad), RdpError::Protocol, "invalid brush bitmap format: 0x02");

    std::int32_t slot = 100;
    Bytes delta = bytes({0x80});
    ReadCursor d(delta);
    orders::read_coord_field(d, 0x1, 1, true, slot);
    EXPECT_EQ(slot, -28);
    std::uint32_t color = 0x00332211;
    Bytes green = bytes({0x99});
    ReadCursor g(green);
    orders::read_split_color(g, 0x20, color);
    EXPECT_EQ(color, 0x00339911u);
}

// One primary order: controlFlags, optional type, then the rest as given.
Bytes primary(std::uint8_t control, int type, Bytes rest) {
    Bytes out{std::uint8_t(control | 0x01)};
    if (type >= 0) {
        out[0] |= 0x08;
        out.push_back(std::uint8_t(type));
    }
    return concat(out, rest);
}

// A secondary order around `body` (at least 7 bytes, so the length field is not negative).
Bytes secondary(std::uint8_t type, std::uint16_t extra, Bytes body) {
    if (body.size() < 7) body.resize(7, 0);
    std::uint16_t len = std::uint16_t(body.size() - 7);
    return concat(bytes({0x03, len & 0xFF, len >> 8, extra & 0xFF, extra >> 8, type}), body);
}

std::vector<Order> parse(OrderState& s, const Bytes& in, std::uint16_t count) {
    ReadCursor r(in);
    auto v = s.parse_orders(r, count);
    EXPECT_EQ(r.remaining(), 0u) << "orders must consume exactly their bytes";
    return v;
}

template <class T>
const T& draw(const Order& o) {
    return std::get<T>(std::get<Order::Draw>(o.value).order);
}

TEST(RdpPrimaryOrders, fields_keep_their_last_value) {
    OrderState s;
    // MemBlt: cacheId 0x0102 keeps the low byte only.
    auto m = parse(s, primary(0, 0x0D, bytes({0x01, 0x00, 0x02, 0x01})), 1);
    EXPECT_EQ(draw<MemBlt>(m[0]).cache_id, 2);

    // DstBlt left 10, then a delta of 0xFF gives 9; absolute 0xFFFF gives -1.
    parse(s, primary(0, 0x00, bytes({0x01, 10, 0})), 1);
    auto d = parse(s, primary(0x10, -1, bytes({0x01, 0xFF})), 1);
    EXPECT_EQ(draw<DstBlt>(d[0]).left, 9);
    d = parse(s, primary(0, -1, bytes({0x01, 0xFF, 0xFF})), 1);
    EXPECT_EQ(draw<DstBlt>(d[0]).left, -1);

    // OpaqueRect with only Green keeps red and blue.
    parse(s, primary(0, 0x0A, bytes({0x70, 0x11, 0x22, 0x33})), 1);
    auto o = parse(s, primary(0, -1, bytes({0x20, 0x99})), 1);
    EXPECT_EQ(draw<OpaqueRect>(o[0]).color, 0x00339911u);

    // LineTo with only BackMode consumes two bytes and returns the stored line.
    s.line_to.x_end = 77;
    auto l = parse(s, primary(0, 0x09, bytes({0x01, 0x00, 0xAB, 0xCD})), 1);
    EXPECT_EQ(draw<LineTo>(l[0]).x_end, 77);

    // The returned order is a copy: later orders do not change it.
    auto first = parse(s, primary(0, 0x00, bytes({0x01, 5, 0})), 1);
    parse(s, primary(0, -1, bytes({0x01, 6, 0})), 1);
    EXPECT_EQ(draw<DstBlt>(first[0]).left, 5);
}

TEST(RdpPrimaryOrders, multi_opaque_rect_and_polyline_lists) {
    OrderState s;
    s.last_order_type = 0x12;
    s.multi_opaque_rect.rects.resize(5, OrderRect{1, 2, 3, 4});
    auto m = parse(s, primary(0, -1, bytes({0x80, 0x00, 3})), 1);
    EXPECT_EQ(draw<MultiOpaqueRect>(m[0]).rects.size(), 3u);
    EXPECT_RDP_ERROR(parse(s, primary(0, -1, bytes({0x80, 0x00, 6})), 1), RdpError::Protocol,
                     "multi opaque rect count out of range: 6");
    // A coded list replaces the stored one; 0 entries with a list yields none.
    m = parse(s, primary(0, -1, bytes({0x80, 0x01, 0, 0x00, 0x00})), 1);
    EXPECT_TRUE(draw<MultiOpaqueRect>(m[0]).rects.empty());
    EXPECT_RDP_ERROR(parse(s, primary(0, -1, bytes({0x80, 0x01, 46, 0, 0})), 1), RdpError::Protocol,
                     "invalid delta rectangle count: 46");

    EXPECT_RDP_ERROR(parse(s, primary(0, 0x16, bytes({0x60, 0, 0})), 1), RdpError::Protocol,
                     "polyline point count is zero");
    auto p = parse(s, primary(0, 0x16, bytes({0x20, 0})), 1);
    EXPECT_TRUE(draw<Polyline>(p[0]).points.empty());
    p = parse(s, primary(0, 0x16, bytes({0x63, 10, 0, 20, 0, 2, 3, 0x00, 1, 2, 3, 4})), 1);
    const auto& pl = draw<Polyline>(p[0]);
    EXPECT_EQ(pl.x_start, 10);
    EXPECT_EQ(pl.points, (std::vector<OrderPoint>{{1, 2}, {3, 4}}));
    EXPECT_RDP_ERROR(parse(s, primary(0, 0x16, bytes({0x20, 3})), 1), RdpError::Protocol,
                     "polyline point count out of range: 3");
}

TEST(RdpPrimaryOrders, glyph_orders) {
    OrderState s;
    // FastGlyph with one data byte: [7, 0] and no glyph.
    auto g = parse(s, primary(0, 0x18, bytes({0x00, 0x40, 1, 7})), 1);
    EXPECT_EQ(draw<GlyphOrder>(g[0]).data, bytes({7, 0}));
    EXPECT_FALSE(draw<GlyphOrder>(g[0]).glyph);
    // cacheId 9 is accepted, 10 refused.
    g = parse(s, primary(0, -1, bytes({0x01, 0x00, 9})), 1);
    EXPECT_EQ(draw<GlyphOrder>(g[0]).cache_id, 9);
    EXPECT_RDP_ERROR(parse(s, primary(0, -1, bytes({0x01, 0x00, 10})), 1), RdpError::Protocol,
                     "FastGlyph cacheId out of range: 10");
    // A glyph of its own: index 5, x 1, y -2, 8 x 2 pixels.
    s.fast_glyph.cache_id = 2;
    g = parse(s, primary(0, -1, bytes({0x00, 0x40, 7, 5, 0x01, 0x42, 8, 2, 0xAA, 0x55})), 1);
    const auto& go = draw<GlyphOrder>(g[0]);
    ASSERT_TRUE(go.glyph);
    EXPECT_EQ(*go.glyph, (CachedGlyph{bytes({0xAA, 0x55}), 1, -2, 5, 8, 2}));
    EXPECT_EQ(go.data, bytes({5, 0}));
    EXPECT_RDP_ERROR(parse(s, primary(0, -1, bytes({0x00, 0x40, 5, 5, 0, 0, 0, 2})), 1), RdpError::Protocol,
                     "FastGlyph glyph size is zero: 0x2");
    EXPECT_RDP_ERROR(parse(s, primary(0, -1, bytes({0x00, 0x40, 0})), 1), RdpError::Protocol,
                     "FastGlyph data is empty");

    // GlyphIndex: three flag bytes; a brush field is read and dropped.
    auto gi = parse(s, primary(0, 0x1B, bytes({0x01, 0x40, 0x00, 4, 0x55})), 1);
    EXPECT_EQ(draw<GlyphOrder>(gi[0]).cache_id, 4);
    // Only ZERO_FIELD_BYTE_BIT1: one flag byte; both bits: none.
    gi = parse(s, primary(0x80, -1, bytes({0x01, 6})), 1);
    EXPECT_EQ(draw<GlyphOrder>(gi[0]).cache_id, 6);
    gi = parse(s, primary(0xC0, -1, {}), 1);
    EXPECT_EQ(draw<GlyphOrder>(gi[0]).cache_id, 6);
}

TEST(RdpOrderStream, headers_bounds_and_types) {
    OrderState s;
    Bytes none;
    EXPECT_TRUE(parse(s, none, 0).empty());

    // The first primary order of a connection without a type change is PatBlt.
    auto p = parse(s, primary(0, -1, bytes({0x10, 0x00, 0x0D})), 1);
    EXPECT_EQ(draw<PatBlt>(p[0]).rop, 0x0D);

    // Bounds: absolute 0xFFFF, then a delta of -1 from 0, then zero deltas keep them.
    auto b = parse(s, primary(0x04, 0x00, bytes({0x00, 0x01 | 0x20, 0xFF, 0xFF, 0xFF})), 1);
    auto bounds = std::get<Order::Draw>(b[0].value).bounds;
    ASSERT_TRUE(bounds);
    EXPECT_EQ(*bounds, (OrderBounds{-1, -1, 0, 0}));
    b = parse(s, primary(0x04 | 0x20, -1, bytes({0x00})), 1);
    EXPECT_EQ(std::get<Order::Draw>(b[0].value).bounds, (OrderBounds{-1, -1, 0, 0}));
    b = parse(s, primary(0, -1, bytes({0x00})), 1);
    EXPECT_FALSE(std::get<Order::Draw>(b[0].value).bounds);

    // A secondary body longer than needed is skipped; the next order follows it.
    Bytes brush = concat(bytes({3, 1, 8, 8, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8}), bytes({0xEE, 0xEE}));
    auto two = parse(s, concat(secondary(0x07, 0, brush), bytes({0x0D << 2, 0, 0, 0, 0})), 2);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(std::get<Order::CacheBrush>(two[0].value).data, bytes({8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_TRUE(std::holds_alternative<Order::FrameMarker>(two[1].value));
}

// Alternate secondary orders of a known length that leave the screen alone
// (a switch to the screen, an off-screen bitmap, a window order) are read
// past; the order after them is found and decoded.
TEST(RdpOrderStream, altsec_orders_of_a_known_length_are_read_past) {
    const Bytes marker = bytes({(0x0D << 2) | 0x02, 1, 0, 0, 0});
    struct Case {
        const char* name;
        Bytes order;
    };
    for (const auto& c : std::vector<Case>{
             {"switch to the screen", bytes({0x02, 0xFF, 0xFF})},
             {"off-screen bitmap", bytes({(0x01 << 2) | 0x02, 0x05, 0x00, 64, 0, 32, 0})},
             {"off-screen bitmap and delete list", bytes({(0x01 << 2) | 0x02, 0x05, 0x80, 64, 0, 32, 0, 2, 0, 1, 0, 2, 0})},
             {"window order", bytes({(0x0B << 2) | 0x02, 9, 0, 1, 2, 3, 4, 5, 6})},
         }) {
        SCOPED_TRACE(c.name);
        OrderState s;
        auto out = parse(s, concat(c.order, marker), 2);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_TRUE(std::holds_alternative<Order::FrameMarker>(out[0].value));
    }
    // Drawing to an off-screen surface the client never made fails the update.
    OrderState s;
    EXPECT_RDP_ERROR(parse(s, bytes({0x02, 0x01, 0x00}), 1), RdpError::Unsupported, "off-screen drawing surface 0x0001");
    EXPECT_RDP_ERROR(parse(s, bytes({(0x0B << 2) | 0x02, 2, 0}), 1), RdpError::Protocol, "invalid window order length: 2");
}

TEST(RdpOrderStream, failures_end_the_update) {
    struct Case {
        Bytes in;
        RdpError kind;
        const char* message;
    };
    Bytes len_ffff = bytes({0x03, 0xFF, 0xFF, 0, 0, 0x00});
    for (const auto& c : std::vector<Case>{
             {len_ffff, RdpError::Protocol, "invalid secondary drawing order length: -1"},
             {secondary(0x01, 0, {}), RdpError::Unsupported, "unimplemented secondary drawing order: 0x01"},
             {secondary(0x06, 0, {}), RdpError::Unsupported, "unimplemented secondary drawing order: 0x06"},
             {bytes({0x02 << 2}), RdpError::Unsupported, "unimplemented altsec drawing order: 0x02"},
             {bytes({0x02, 0xFF}), RdpError::Underrun, "need 2 bytes, have 1"},
             {primary(0, 0x07, {}), RdpError::Unsupported, "unimplemented primary drawing order: 0x07"},
             {primary(0, 0x0A, bytes({0x01, 0x05})), RdpError::Underrun, "need 2 bytes, have 1"},
             {concat(bytes({0x03, 0x00, 0x00, 0, 0, 0x07}), bytes({1, 2})), RdpError::Underrun,
              "need 7 bytes, have 2"},
         }) {
        OrderState s;
        ReadCursor r(c.in);
        EXPECT_RDP_ERROR(s.parse_orders(r, 1), c.kind, c.message);
    }
    // The type change sticks: a later order without one fails too.
    OrderState s;
    Bytes change = primary(0, 0x07, {});
    ReadCursor r(change);
    EXPECT_ANY_THROW(s.parse_orders(r, 1));
    EXPECT_EQ(s.last_order_type, 0x07);
    EXPECT_RDP_ERROR(parse(s, primary(0, -1, {}), 1), RdpError::Unsupported,
                     "unimplemented primary drawing order: 0x07");
    // Orders before a failure are dropped with it.
    OrderState t;
    Bytes good_then_bad = concat(bytes({0x0D << 2 | 0, 0, 0, 0, 0}), secondary(0x01, 0, {}));
    ReadCursor rb(good_then_bad);
    EXPECT_RDP_ERROR(t.parse_orders(rb, 2), RdpError::Unsupported, "unimplemented secondary drawing order: 0x01");
    auto marker = parse(t, bytes({0x0D << 2, 1, 2, 3, 4}), 1);
    EXPECT_TRUE(std::holds_alternative<Order::FrameMarker>(marker[0].value));
}

TEST(RdpSecondaryOrders, cache_bitmap_revisions) {
    // Revision 2, height same as width, 64 wide, not compressed, 32 bpp (id 6), cell 1.
    std::uint16_t extra = 1 | (6 << 3) | 0x0080;
    Bytes body = bytes({64, 0x04, 0x05, 1, 2, 3, 4});
    ReadCursor r(body);
    auto b = orders::read_cache_bitmap_v2(r, false, extra);
    EXPECT_EQ(b.width, 64);
    EXPECT_EQ(b.height, 64);
    EXPECT_EQ(b.bpp, 32);
    EXPECT_EQ(b.cache_id, 1);
    EXPECT_EQ(b.cache_index, 5);
    EXPECT_EQ(b.data, bytes({1, 2, 3, 4}));

    // bitmapLength 81 02 03 is 66051; do-not-cache gives the waiting-list index.
    Bytes big = concat(bytes({8, 8, 0x81, 0x02, 0x03, 0x10}), Bytes(66051, 0));
    ReadCursor rb(big);
    auto v2 = orders::read_cache_bitmap_v2(rb, false, (3 << 3) | 0x0800);
    EXPECT_EQ(v2.data.size(), 66051u);
    EXPECT_EQ(v2.cache_index, 0x7FFF);
    EXPECT_EQ(rb.remaining(), 0u);

    // xrdp wraps the length 16384 to 0; the order's body still bounds the pixels.
    Bytes wrapped = concat(bytes({64, 64, 0x40, 0x00, 0x80, 0x00}), Bytes(16384, 0xFF));
    ReadCursor rw(wrapped);
    EXPECT_EQ(orders::read_cache_bitmap_v2(rw, false, 2 | (6 << 3)).data.size(), 16384u);
    Bytes empty = bytes({64, 64, 0x40, 0x00, 0x80, 0x00});
    ReadCursor re(empty);
    EXPECT_RDP_ERROR(orders::read_cache_bitmap_v2(re, false, 2 | (6 << 3)), RdpError::Protocol,
                     "cache bitmap data is empty");

    Bytes any = bytes({1, 1, 1, 1, 1});
    ReadCursor bad(any);
    EXPECT_RDP_ERROR(orders::read_cache_bitmap_v2(bad, false, 7 << 3), RdpError::Protocol,
                     "invalid cache bitmap color depth id: 7");
    EXPECT_EQ(bad.remaining(), any.size()) << "nothing read before the check";

    // Revision 3: bitsPerPixelId wins when valid, the bpp byte otherwise; the byte is always checked.
    auto v3 = [](std::uint16_t extra, std::uint8_t bpp_byte) {
        Bytes body = bytes({9, 0, 1, 0, 0, 0, 2, 0, 0, 0, bpp_byte, 0, 0, 0, 2, 0, 1, 0, 3, 0, 0, 0, 7, 8, 9});
        ReadCursor r(body);
        return orders::read_cache_bitmap_v3(r, extra);
    };
    EXPECT_EQ(v3(7 << 3, 24).bpp, 24);
    EXPECT_EQ(v3(4 << 3, 32).bpp, 16);
    EXPECT_EQ(v3((4 << 3) | 0x0800, 32).cache_index, 0x7FFF);
    auto ok = v3(3 | (5 << 3), 24);
    EXPECT_EQ(ok.key, (std::pair<std::uint32_t, std::uint32_t>{1, 2}));
    EXPECT_EQ(ok.cache_id, 3);
    EXPECT_FALSE(ok.compressed);
    EXPECT_EQ(ok.codec_id, 0);
    EXPECT_RDP_ERROR(v3(4 << 3, 0), RdpError::Protocol, "invalid cache bitmap v3 color depth: 0");

    // Revision 1 compressed with bitmapLength 8 and a header leaves no data.
    Bytes v1 = concat(bytes({0, 0, 4, 4, 8, 8, 0, 1, 0}), Bytes(8, 0));
    ReadCursor r1(v1);
    EXPECT_RDP_ERROR(orders::read_cache_bitmap(r1, true, 0), RdpError::Protocol, "cache bitmap data is empty");
    Bytes v1b = bytes({0, 0, 4, 4, 0, 1, 0, 1, 0, 0xAB});
    ReadCursor r1b(v1b);
    EXPECT_RDP_ERROR(orders::read_cache_bitmap(r1b, false, 0), RdpError::Protocol,
                     "invalid cache bitmap color depth: 0");
}

TEST(RdpSecondaryOrders, glyphs_and_brushes) {
    // Two glyphs: 9 x 2 (4 bitmap bytes) and 3 x 3 (3 rounded to 4), with Unicode.
    std::uint16_t extra = 7 | 0x10 | (2 << 8);
    Bytes body = concat(bytes({1, 0x02, 0x41, 9, 2, 0xA, 0xB, 0xC, 0xD}),
                        bytes({2, 0, 0, 3, 3, 0xE, 0xF, 0x1, 0x0, 'a', 0, 'b', 0}));
    ReadCursor r(body);
    auto g = orders::read_cache_glyph(r, extra);
    EXPECT_EQ(r.remaining(), 0u);
    EXPECT_EQ(g.cache_id, 7);
    ASSERT_EQ(g.glyphs.size(), 2u);
    EXPECT_EQ(g.glyphs[0], (CachedGlyph{bytes({0xA, 0xB, 0xC, 0xD}), 2, -1, 1, 9, 2}));
    EXPECT_EQ(g.glyphs[1].data.size(), 4u);

    // 8 bpp brush, compressed (iBytes 20): row r of the indices lands in row 7 - r.
    Bytes idx(16, 0);
    idx[0] = 0x1B;  // row 0: pixels 0-3 use entries 0, 1, 2, 3
    Bytes brush = concat(concat(bytes({5, 3, 8, 8, 0, 20}), idx), bytes({10, 20, 30, 40}));
    ReadCursor rb(brush);
    auto cb = orders::read_cache_brush(rb);
    ASSERT_EQ(cb.data.size(), 64u);
    EXPECT_EQ(cb.bpp, 8);
    EXPECT_EQ(Bytes(cb.data.begin() + 56, cb.data.begin() + 60), bytes({10, 20, 30, 40}));
    EXPECT_EQ(cb.data[0], 10);

    // iBytes 64: raw and flipped.
    Bytes raw(64);
    for (int i = 0; i < 64; ++i) raw[std::size_t(i)] = std::uint8_t(i);
    Bytes rawb = concat(bytes({6, 3, 8, 8, 0, 64}), raw);
    ReadCursor rr(rawb);
    auto flipped = orders::read_cache_brush(rr);
    EXPECT_EQ(flipped.data[0], 56);
    EXPECT_EQ(flipped.data[63], 7);

    struct Bad {
        Bytes in;
        const char* message;
    };
    for (const auto& c : std::vector<Bad>{{bytes({0, 3, 16, 16, 0, 20}), "invalid cache brush size: 16x16"},
                                          {bytes({0, 2, 8, 8, 0, 8}), "invalid brush bitmap format: 0x02"},
                                          {bytes({0, 1, 8, 8, 0, 9}), "invalid monochrome cache brush length: 9"}}) {
        ReadCursor br(c.in);
        EXPECT_RDP_ERROR(orders::read_cache_brush(br), RdpError::Protocol, c.message);
    }
}

// The MemBlts `singles`, decoded as one run by `fast`, give each the record
// and bounds of the checked reader decoding them one by one with `checked`.
std::vector<Order> expect_run_matches_singles(OrderState& fast, OrderState& checked, const Bytes& run,
                                              const std::vector<Bytes>& singles) {
    auto all = parse(fast, run, std::uint16_t(singles.size()));
    EXPECT_EQ(all.size(), singles.size());
    for (std::size_t i = 0; i < singles.size() && i < all.size(); ++i) {
        SCOPED_TRACE(i);
        ReadCursor r(singles[i]);
        const Order one = checked.parse_one(r);
        EXPECT_EQ(r.remaining(), 0u);
        const auto& a = std::get<Order::Draw>(all[i].value);
        const auto& b = std::get<Order::Draw>(one.value);
        EXPECT_EQ(a.bounds, b.bounds);
        const auto& x = std::get<MemBlt>(a.order);
        const auto& y = std::get<MemBlt>(b.order);
        EXPECT_EQ(std::tie(x.left, x.top, x.width, x.height, x.src_x, x.src_y, x.cache_id, x.cache_index, x.rop),
                  std::tie(y.left, y.top, y.width, y.height, y.src_x, y.src_y, y.cache_id, y.cache_index, y.rop));
    }
    return all;
}

// A run of MemBlts is decoded without per-field checks, from the data while
// the longest encoding still fits and from a padded copy of the last bytes
// after. Both must give the records and bounds of the checked reader.
TEST(RdpPrimaryOrders, memblt_run_matches_one_by_one_decoding) {
    const std::vector<Bytes> kinds = {
        primary(0, 0x0D, bytes({0xFF, 0x01, 0x02, 0x01, 10, 0, 20, 0, 30, 0, 40, 0, 0xCC, 5, 0, 6, 0, 0x34, 0x12})),
        primary(0x10, -1, bytes({0x1E, 0x00, 0xFF, 2, 0xFE, 3})),               // deltas
        primary(0x40, -1, bytes({0xC0, 7, 0, 8, 0})),                           // one flag byte
        primary(0x04, -1, bytes({0x00, 0x01, 0x21, 5, 0, 0xFD, 9, 0})),         // bounds: left absolute, top delta
        primary(0x04 | 0x20, -1, bytes({0x20, 0x00, 0x99})),                    // bounds unchanged
        primary(0x80, -1, {}),                                                  // no flag bytes
        primary(0x10 | 0x04, -1, bytes({0x42, 0x00, 0x12, 0xFF, 0x02, 0x01, 0x03, 0xFE})),  // delta bounds and coordinates
        primary(0x10 | 0x40, -1, bytes({0xFF, 0x03, 0x01, 1, 0xFF, 2, 0xFE, 0x66, 3, 0xFD})),  // one flag byte, deltas
        primary(0x10 | 0x40, -1, bytes({0x02, 0x40})),                                       // the same, left only
    };
    Bytes run;
    std::vector<Bytes> singles;
    for (int round = 0; round < 6; ++round)
        for (const auto& k : kinds) {
            run = concat(run, k);
            singles.push_back(k);
        }
    OrderState fast, checked;
    auto all = expect_run_matches_singles(fast, checked, run, singles);
    ASSERT_EQ(all.size(), singles.size());
    const auto& first = draw<MemBlt>(all[0]);
    EXPECT_EQ(first.cache_id, 2);
    EXPECT_EQ(first.left, 10);
    EXPECT_EQ(first.height, 40);
    EXPECT_EQ(first.rop, 0xCC);
    EXPECT_EQ(first.src_y, 6);
    EXPECT_EQ(first.cache_index, 0x1234);
    EXPECT_EQ(draw<MemBlt>(all[1]).left, 9);
    EXPECT_EQ(std::get<Order::Draw>(all[3].value).bounds, (OrderBounds{5, -3, 0, 0}));
    EXPECT_EQ(fast.mem_blt.left, checked.mem_blt.left);

    // A MemBlt cut short in the padded copy is the checked reader's underrun, not the padding's zeros.
    OrderState cut;
    OrderList list;
    Bytes short_run = concat(run, bytes({0x01 | 0x08, 0x0D, 0x02, 0x00, 0x05}));
    ReadCursor rc(short_run);
    EXPECT_RDP_ERROR(cut.parse_orders(rc, std::uint16_t(singles.size() + 1), list), RdpError::Underrun,
                     "need 2 bytes, have 1");
    EXPECT_TRUE(list.empty());
}

// The one-flag-byte forms, the usual ones on a cached desktop (absolute at
// the start of a row of tiles, deltas after), are read through a layout per
// flag byte: every flag byte must place each field where the checked reader
// finds it, in the data and in the padded copy alike, the two forms mixed.
TEST(RdpPrimaryOrders, every_flag_byte_of_the_one_flag_byte_memblt) {
    std::vector<Bytes> singles = {
        primary(0, 0x0D, bytes({0xFF, 0x01, 0x03, 0x01, 10, 0, 20, 0, 30, 0, 40, 0, 0xCC, 5, 0, 6, 0, 0x34, 0x12}))};
    for (int f = 0; f < 256; ++f) {
        // Absolute: two bytes a field but rop, some of them negative.
        Bytes words;
        if (f & 0x01) words = bytes({std::uint8_t(f % 5), 0xDD});
        for (int k = 1; k < 8; ++k) {
            if (!(f & (1 << k))) continue;
            if (k == 5) {
                words.push_back(std::uint8_t(0x90 + f % 11));
                continue;
            }
            const int v = (f * 131 + k * 977) % 65536 - 32768;
            words.push_back(std::uint8_t(v & 0xFF));
            words.push_back(std::uint8_t((v >> 8) & 0xFF));
        }
        singles.push_back(primary(0x40, -1, concat(bytes({std::uint8_t(f)}), words)));
        Bytes fields;
        if (f & 0x01) fields = bytes({std::uint8_t(f % 3), 0xEE});  // the high byte is the colour table
        // Distinct deltas, half of them negative, so a field read from its neighbour's byte shows.
        for (int k = 1; k < 8; ++k)
            if (f & (1 << k)) fields.push_back(std::uint8_t(k == 5 ? 0x80 + f % 7 : (f * 7 + k * 37) & 0xFF));
        singles.push_back(primary(0x10 | 0x40, -1, concat(bytes({std::uint8_t(f)}), fields)));
    }
    Bytes run;
    for (const auto& s : singles) run = concat(run, s);
    OrderState fast, checked;
    auto all = expect_run_matches_singles(fast, checked, run, singles);
    ASSERT_EQ(all.size(), singles.size());
    for (const auto& o : all) EXPECT_FALSE(std::get<Order::Draw>(o.value).bounds.has_value());
    EXPECT_EQ(fast.field_flags, checked.field_flags);
    EXPECT_EQ(fast.mem_blt.src_y, checked.mem_blt.src_y);
    EXPECT_EQ(fast.delta_coordinates, checked.delta_coordinates);

    // Cut short in the padded copy: the checked reader's underrun, not deltas read from the zeros.
    OrderState cut;
    OrderList list;
    Bytes short_run = concat(run, bytes({0x51, 0xFE, 1, 2, 3, 0x66, 4}));
    ReadCursor rc(short_run);
    EXPECT_RDP_ERROR(cut.parse_orders(rc, std::uint16_t(singles.size() + 1), list), RdpError::Underrun,
                     "need 1 bytes, have 0");
    EXPECT_TRUE(list.empty());
}

// One list serves every update of a connection: each parse refills it, stored
// items point at their own update's orders however far the store grew, and a
// failure leaves it empty.
TEST(RdpOrderStream, a_kept_list_is_refilled_by_each_update) {
    auto brush = [](int index) {
        return secondary(0x07, 0, bytes({index, 1, 8, 8, 0, 8, index, 0, 0, 0, 0, 0, 0, 0}));
    };
    const Bytes left5 = primary(0, 0x0D, bytes({0x02, 0x00, 5, 0}));  // MemBlt, left 5
    const Bytes plus1 = primary(0x10, -1, bytes({0x02, 0x00, 1}));    // left + 1
    Bytes first = left5;
    for (int k = 0; k < 9; ++k) first = concat(concat(first, brush(k)), plus1);
    OrderState s;
    OrderList list;
    ReadCursor r1(first);
    s.parse_orders(r1, 19, list);
    EXPECT_EQ(r1.remaining(), 0u);
    ASSERT_EQ(list.size(), 19u);
    for (std::size_t i = 0; i < list.size(); ++i) {
        SCOPED_TRACE(i);
        if (i % 2 == 0) {
            EXPECT_FALSE(list[i].bounds);
            EXPECT_EQ(std::get<MemBlt>(list[i].order).left, 5 + int(i / 2));
        } else {
            const Order* stored = std::get<StoredOrder>(list[i].order).order;
            ASSERT_NE(stored, nullptr);
            EXPECT_EQ(std::get<Order::CacheBrush>(stored->value).cache_index, i / 2);
            EXPECT_EQ(std::get<Order::CacheBrush>(to_order(list[i]).value).data[7], i / 2);  // rows come bottom up
        }
    }
    EXPECT_EQ(s.mem_blt.left, 14);

    const Bytes second = concat(brush(7), plus1);
    ReadCursor r2(second);
    s.parse_orders(r2, 2, list);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(std::get<Order::CacheBrush>(std::get<StoredOrder>(list[0].order).order->value).cache_index, 7);
    EXPECT_EQ(std::get<MemBlt>(list[1].order).left, 15);

    const Bytes bad = concat(plus1, secondary(0x01, 0, {}));
    ReadCursor r3(bad);
    EXPECT_RDP_ERROR(s.parse_orders(r3, 2, list), RdpError::Unsupported, "unimplemented secondary drawing order: 0x01");
    EXPECT_TRUE(list.empty());
}

}  // namespace
}  // namespace velmora::rdp
