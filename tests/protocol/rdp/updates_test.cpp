// Fast-path reassembly, update decoding, the caches, pointers and surface commands.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "protocol/rdp/rdp_test_util.hpp"
#include "protocol/rdp/update/update.hpp"

namespace velmora::rdp {
namespace updates_test {

using test::bytes;
using test::concat;

// One TS_FP_UPDATE, not compressed.
Bytes fp(std::uint8_t code, std::uint8_t frag, const Bytes& data) {
    // The first byte has the code in its low four bits and the fragment kind above them, followed
    // by a 16-bit little-endian length. fp(0, FIRST, {1, 2}) gives 20 02 00 01 02. Data must stay
    // below 65536 bytes or the length is cut off.
    Bytes out{std::uint8_t(code | (frag << 4)), std::uint8_t(data.size()), std::uint8_t(data.size() >> 8)};
    return concat(out, data);
}
constexpr std::uint8_t SINGLE = 0, LAST = 1, FIRST = 2, NEXT = 3;

// Feeds one assembler across several payloads, since an update may start in one and end in
// another. The assembler holds the open fragment between calls, so a test step that needs a clean
// start makes a new one.
TEST(RdpFastPathAssembler, fragments_across_payloads) {
    BulkContext bulk;
    FastPathAssembler a(100);
    // Fewer than three bytes cannot hold an update header; they are passed over without an error.
    for (const Bytes& tiny : {Bytes{}, bytes({1}), bytes({1, 2})}) EXPECT_TRUE(a.push(tiny, bulk).empty());

    // The payload holds one complete update and the start of another, so one result comes out and
    // the assembler stays open.
    auto one = a.push(concat(fp(3, SINGLE, bytes({9})), fp(0, FIRST, bytes({1, 2}))), bulk);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].code, 3);
    EXPECT_TRUE(a.in_progress);
    // The reassembled update appears where its LAST fragment stands, ahead of the single one
    // behind it. The two 0xEE bytes are too short for a header and are dropped.
    auto two = a.push(concat(concat(concat(fp(0, NEXT, bytes({3})), fp(0, LAST, bytes({4}))), fp(5, SINGLE, {})),
                             bytes({0xEE, 0xEE})),
                      bulk);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].code, 0);
    EXPECT_EQ(two[0].data, bytes({1, 2, 3, 4}));
    EXPECT_EQ(two[1].code, 5);
    EXPECT_FALSE(a.in_progress);
    EXPECT_TRUE(a.buffer.empty());

    struct Case {
        std::vector<Bytes> payloads;  // the last one fails
        const char* message;
    };
    // A NEXT or LAST needs an open FIRST with the same code, and while one is open neither a
    // SINGLE nor another FIRST may come. The last row adds up to 60 + 41 = 101 bytes, one over the
    // limit given to the constructor.
    for (const auto& c : std::vector<Case>{
             {{fp(0, LAST, {})}, "fastpath fragment type mismatch"},
             {{fp(0, NEXT, {})}, "fastpath fragment type mismatch"},
             {{fp(0, FIRST, {}), fp(1, LAST, {})}, "fastpath fragment type mismatch"},
             {{fp(0, FIRST, {}), fp(0, SINGLE, {})},
              "fastpath received a single-fragment update while reassembly is in progress"},
             {{fp(0, FIRST, {}), fp(0, FIRST, {})}, "fastpath received a first fragment while reassembly is in progress"},
             {{fp(0, FIRST, Bytes(60)), fp(0, LAST, Bytes(41))}, "fastpath reassembled length 101 exceeds negotiated limit 100"},
         }) {
        FastPathAssembler x(100);
        // The earlier payloads have to pass; an error here would escape the loop and fail the
        // test.
        for (std::size_t i = 0; i + 1 < c.payloads.size(); ++i) x.push(c.payloads[i], bulk);
        EXPECT_RDP_ERROR(x.push(c.payloads.back(), bulk), RdpError::Protocol, c.message);
    }
    // Handed over as found: a single one from the payload itself, a
    // reassembled one from the buffer, emptied after the call.
    FastPathAssembler v(100);
    std::vector<std::pair<std::uint8_t, Bytes>> seen;
    const Bytes payload = concat(concat(fp(3, SINGLE, bytes({9})), fp(0, FIRST, bytes({1, 2}))),
                                 concat(fp(0, LAST, bytes({3})), fp(6, SINGLE, bytes({7, 8}))));
    // The bytes are copied out because a view may point into the buffer, which is emptied later.
    // The address check proves that a single update is not copied: its data sits right behind the
    // 3-byte header.
    v.push(payload, bulk, [&](const FastPathView& u) {
        seen.emplace_back(u.code, Bytes(u.data.begin(), u.data.end()));
        if (u.code == 3) EXPECT_EQ(u.data.data(), payload.data() + 3);
    });
    EXPECT_EQ(seen, (std::vector<std::pair<std::uint8_t, Bytes>>{{3, bytes({9})}, {0, bytes({1, 2, 3})}, {6, bytes({7, 8})}}));
    EXPECT_TRUE(v.buffer.empty());
    EXPECT_FALSE(v.in_progress);

    // 60 + 40 reaches the limit exactly and is still accepted.
    FastPathAssembler exact(100);
    exact.push(fp(0, FIRST, Bytes(60)), bulk);
    EXPECT_EQ(exact.push(fp(0, LAST, Bytes(40)), bulk)[0].data.size(), 100u);

    // A limit of 0 still admits an empty first fragment, and one byte is too much. The second
    // assembler is needed because the first now has a fragment open, and another FIRST would fail
    // for that reason instead.
    FastPathAssembler none(0);
    EXPECT_TRUE(none.push(fp(0, FIRST, {}), bulk).empty());
    FastPathAssembler none2(0);
    EXPECT_RDP_ERROR(none2.push(fp(0, FIRST, bytes({1})), bulk), RdpError::Protocol,
                     "fastpath reassembled length 1 exceeds negotiated limit 0");
    // 32 << 20 is 33554432 bytes, the most one reassembled update may take.
    EXPECT_EQ(FastPathAssembler(0xFFFFFFFF).max_len, 32u << 20) << "capped whatever the server negotiates";
}

const Rect kDesktop{0, 0, 800, 600};

// The state is passed by reference and kept between calls, so an earlier update in a test can
// supply the palette or cached pointer for a later one.
UpdateOutcome fast(UpdateState& s, std::uint8_t code, const Bytes& data) {
    return update::decode_fastpath(FastPathUpdate{code, data}, s, kDesktop);
}

// std::get throws when the outcome is of another kind, so a wrong outcome fails the test here. The
// reference is good for as long as the message it points to.
const Bytes& cursor(const UpdateOutcome& o) { return *std::get<UpdateOutcome::Cursor>(o.value).message; }

// Four bytes of type and padding, a 32-bit count, then three bytes per colour. Entry i has red i
// modulo 256, so a misplaced entry can be told by its red value.
Bytes palette_update(std::uint32_t n) {
    Bytes out = concat(bytes({2, 0, 0, 0}), test::u32le(n));
    for (std::uint32_t i = 0; i < n; ++i) out = concat(out, bytes({int(i & 0xFF), 2, 3}));
    return out;
}

TEST(RdpUpdateDecoding, codes_palette_and_system_pointers) {
    UpdateState s;
    EXPECT_TRUE(std::holds_alternative<UpdateOutcome::Ignored>(fast(s, 3, {}).value));
    EXPECT_EQ(cursor(fast(s, 5, {})), bytes({0}));
    EXPECT_EQ(cursor(fast(s, 6, {})), bytes({1}));
    EXPECT_RDP_ERROR(fast(s, 7, {}), RdpError::Protocol, "unknown fastpath update type: 7");
    EXPECT_RDP_ERROR(fast(s, 1, bytes({1})), RdpError::Underrun, "need 2 bytes, have 1");
    // Code 1 carries a slow-path update type of its own in the first two bytes. One byte is
    // therefore an underrun, and 9 is reported as a slow-path type rather than a fast-path one.
    EXPECT_RDP_ERROR(fast(s, 1, bytes({9, 0})), RdpError::Protocol, "unknown slowpath update type: 9");
    // A bitmap-code update whose updateType is 0 decodes as slow-path orders.
    auto orders = fast(s, 1, bytes({0, 0, 0, 0, 1, 0, 0, 0, 0x0D << 2, 0, 0, 0, 0}));
    EXPECT_EQ(std::get<UpdateOutcome::Orders>(orders.value).orders.size(), 1u);

    // Palette: 2 colours change entries 0 and 1 only; 256 accepted; 257 refused, palette unchanged.
    EXPECT_FALSE(s.palette.present);
    EXPECT_EQ(s.palette.entries[5].alpha, 255);
    fast(s, 2, palette_update(2));
    EXPECT_TRUE(s.palette.present);
    EXPECT_EQ(s.palette.entries[1].red, 1);
    EXPECT_EQ(s.palette.entries[2].green, 0);
    fast(s, 2, palette_update(256));
    EXPECT_EQ(s.palette.entries[255].red, 255);
    Bytes big = palette_update(257);
    big[4 + 3 * 200 + 4 + 4] = 0x77;
    EXPECT_RDP_ERROR(fast(s, 2, big), RdpError::Protocol, "too many palette entries: 257");
    EXPECT_EQ(s.palette.entries[200].red, 200);
    // Three colours of three bytes are asked for in one read, so the message says 9 and not 3.
    EXPECT_RDP_ERROR(fast(s, 2, concat(bytes({2, 0, 0, 0}), test::u32le(3))), RdpError::Underrun,
                     "need 9 bytes, have 0");

    // Goes to the pointer decoder directly, which reads a two-byte type and two bytes of padding
    // first. The resulting messages are the same one-byte ones that codes 5 and 6 gave above.
    auto system = [&](std::uint32_t type) {
        Bytes pdu = concat(bytes({1, 0, 0, 0}), test::u32le(type));
        ReadCursor r(pdu);
        return update::decode_pointer(r, s);
    };
    EXPECT_EQ(cursor(system(0x7F00)), bytes({1}));
    EXPECT_EQ(cursor(system(0)), bytes({0}));
    EXPECT_RDP_ERROR(system(0x7F01), RdpError::Protocol, "unknown system pointer type: 0x00007f01");
    // Type 7 refers to cache entry 5. Nothing has been stored in this state, so the lookup has to
    // fail instead of giving an empty cursor.
    Bytes cached = bytes({7, 0, 0, 0, 5, 0});
    ReadCursor rc(cached);
    EXPECT_RDP_ERROR(update::decode_pointer(rc, s), RdpError::Protocol, "pointer cache miss: index=5");
    Bytes other = bytes({2, 0, 0, 0});
    ReadCursor ro(other);
    EXPECT_RDP_ERROR(update::decode_pointer(ro, s), RdpError::Protocol, "unknown slowpath pointer update type: 2");
}

// A TS_POINTERATTRIBUTE body (code 11).
Bytes new_pointer(std::uint16_t bpp, std::uint16_t index, std::uint16_t w, std::uint16_t h, const Bytes& xr,
                  const Bytes& an) {
    // The AND length is written before the XOR length, but the XOR data comes before the AND data.
    // Swapping either pair would make the decoder cut the masks at the wrong place.
    WriteCursor c;
    // The casts give the braced list one element type, without which the loop would not compile.
    for (std::uint16_t v : {bpp, index, std::uint16_t(1), std::uint16_t(1), w, h, std::uint16_t(an.size()),
                            std::uint16_t(xr.size())})
        c.write_u16_le(v);
    c.write_slice(xr);
    c.write_slice(an);
    return c.take();
}

TEST(RdpPointers, images_messages_and_cache) {
    Palette none;
    Palette some;
    some.present = true;
    // Finds a pixel in the decoded image, where row 0 is the top one and a pixel takes four bytes:
    // row 1, column 0 of a 32-wide image starts at byte 128.
    auto px = [](const PointerImage& img, std::size_t r, std::size_t x) {
        const auto* p = img.rgba.data() + (r * img.width + x) * 4;
        return std::array<int, 4>{p[0], p[1], p[2], p[3]};
    };
    // 32 x 32 monochrome with 128-byte masks decodes; without the AND mask it fails.
    auto mono = pointer::build_cursor_image(0, 0, 32, 32, 1, Bytes(128, 0xFF), Bytes(128, 0), none);
    EXPECT_EQ(px(mono, 0, 0), (std::array<int, 4>{255, 255, 255, 255}));
    EXPECT_RDP_ERROR(pointer::build_cursor_image(0, 0, 32, 32, 1, Bytes(128, 0), {}, none), RdpError::Protocol,
                     "monochrome pointer is missing the and-mask");
    // 1 x 1 at 16 bpp, 0x7FFF: white with AND 0, the white checker cell with AND 1.
    auto w16 = pointer::build_cursor_image(0, 0, 1, 1, 16, bytes({0xFF, 0x7F}), bytes({0x00, 0}), none);
    EXPECT_EQ(px(w16, 0, 0), (std::array<int, 4>{255, 255, 255, 255}));
    w16 = pointer::build_cursor_image(0, 0, 1, 1, 16, bytes({0xFF, 0x7F}), bytes({0x80, 0}), none);
    EXPECT_EQ(px(w16, 0, 0), (std::array<int, 4>{255, 255, 255, 255}));
    // AND 1 with (10, 20, 30): transparent at 24 bpp, unchanged at 32 bpp.
    auto c24 = pointer::build_cursor_image(0, 0, 1, 1, 24, bytes({30, 20, 10, 0}), bytes({0x80, 0}), none);
    EXPECT_EQ(px(c24, 0, 0), (std::array<int, 4>{0, 0, 0, 0}));
    auto c32 = pointer::build_cursor_image(0, 0, 1, 1, 32, bytes({30, 20, 10, 255}), bytes({0x80, 0}), none);
    EXPECT_EQ(px(c32, 0, 0), (std::array<int, 4>{10, 20, 30, 255}));
    // 32 bpp without AND mask keeps alpha; rows are bottom-up on the wire.
    auto a32 = pointer::build_cursor_image(0, 0, 1, 2, 32, bytes({1, 2, 3, 4, 5, 6, 7, 8}), {}, none);
    EXPECT_EQ(px(a32, 0, 0), (std::array<int, 4>{7, 6, 5, 8}));

    struct Bad {
        std::uint16_t w, h, bpp;
        Bytes xr, an;
        const Palette* pal;
        RdpError kind;
        const char* message;
    };
    // Rows are padded to an even number of bytes: 3 pixels at 24 bpp need 9 and take 10, and an
    // AND row of 3 bits takes 2, so two rows need 4. The first row brings its full 385 * 4 = 1540
    // bytes and the 15 bpp row has a palette, leaving the size and the depth as the faults to
    // report.
    for (const auto& c : std::vector<Bad>{
             {385, 1, 32, Bytes(1540), {}, &none, RdpError::Protocol, "unexpected pointer size: 385x1"},
             {1, 0, 32, {}, {}, &none, RdpError::Protocol, "unexpected pointer size: 1x0"},
             {3, 1, 24, Bytes(9), {}, &none, RdpError::Underrun, "pointer xor-mask underrun: need 10 have 9"},
             {3, 2, 24, Bytes(20), Bytes(3), &none, RdpError::Underrun, "pointer and-mask underrun: need 4 have 3"},
             {1, 1, 8, Bytes(2), {}, &none, RdpError::Protocol,
              "received 8bpp pointer but the server has not sent a palette yet"},
             {1, 1, 15, Bytes(2), {}, &some, RdpError::Unsupported, "unsupported pointer color depth: 15"},
         }) {
        EXPECT_RDP_ERROR(pointer::build_cursor_image(0, 0, c.w, c.h, c.bpp, c.xr, c.an, *c.pal), c.kind, c.message);
    }

    // The message built in place is the image's message, at every depth, with
    // and without an AND mask, on rows with padding.
    Palette pal;
    pal.present = true;
    // The three channels run differently, so a swapped channel or a wrong index changes the
    // result.
    for (std::size_t i = 0; i < 256; ++i) pal.entries[i] = {std::uint8_t(i), std::uint8_t(255 - i), std::uint8_t(i * 3), 255};
    for (std::uint16_t bpp : {1, 4, 8, 16, 24, 32}) {
        for (bool with_and : {true, false}) {
            // This pair is an error, as shown above, and has no image to compare.
            if (bpp == 1 && !with_and) continue;
            SCOPED_TRACE(fmt::format("{} bpp, and mask {}", bpp, with_and));
            const std::uint16_t w = 5, h = 3;
            // Bits are rounded up to whole bytes and then to an even count. At 24 bpp, 5 pixels
            // are 15 bytes, padded to 16, times 3 rows is 48; at 4 bpp, 20 bits are 3 bytes,
            // padded to 4, giving 12.
            const std::size_t xor_len = std::size_t(((w * bpp + 7) / 8 + 1) & ~1) * h;
            // An AND row of 5 bits fits one byte and is padded to two, hence 2 * h. An empty mask
            // stands for a pointer sent without one.
            Bytes xr(xor_len), an(with_and ? 2 * h : 0);
            for (std::size_t k = 0; k < xr.size(); ++k) xr[k] = std::uint8_t(k % 4 == 0 ? 0xFF : k * 37);
            for (std::size_t k = 0; k < an.size(); ++k) an[k] = std::uint8_t(0xA5 ^ (k * 29));
            const pointer::PointerShape shape{0, 3, 4, w, h, bpp, xr, an};
            // The direct path has to give the same bytes as building the image first and encoding
            // it afterwards, so a change to one path must be made in the other too.
            EXPECT_EQ(pointer::build_cursor_message(shape, pal),
                      pointer::encode_image(pointer::build_cursor_image(3, 4, w, h, bpp, xr, an, pal)));
        }
    }

    EXPECT_EQ(pointer::encode_hidden(), bytes({0}));
    EXPECT_EQ(pointer::encode_default(), bytes({1}));
    // A 2 x 2 image with its hot spot at (1, 1). The message starts with 2 where the hidden and
    // default ones have 0 and 1, then holds hot spot, width and height as 16-bit little-endian
    // values: 1 + 4 * 2 = 9 bytes before the pixels.
    PointerImage two{Bytes(16, 0xAB), 1, 1, 2, 2};
    Bytes msg = pointer::encode_image(two);
    ASSERT_EQ(msg.size(), 9u + 16u);
    EXPECT_EQ(Bytes(msg.begin(), msg.begin() + 9), bytes({2, 1, 0, 1, 0, 2, 0, 2, 0}));

    // Through the update decoder: stored, then fetched by a cached-pointer update.
    UpdateState s;
    // Stored at index 3, which the cached-pointer update on the next lines asks for. Both have to
    // give the same message.
    auto m = fast(s, 11, new_pointer(32, 3, 2, 2, Bytes(16, 0x40), Bytes(4, 0)));
    EXPECT_EQ(cursor(m).size(), 9u + 2 * 2 * 4);
    EXPECT_EQ(cursor(fast(s, 10, bytes({3, 0}))), cursor(m));
    // Index 127 is the last one allowed; 128 equals the limit and is refused.
    EXPECT_RDP_ERROR(fast(s, 11, new_pointer(32, 128, 1, 1, Bytes(4), {})), RdpError::Protocol,
                     "pointer cache index out of range: index=128 limit=128");
    EXPECT_RDP_ERROR(fast(s, 10, bytes({9, 0})), RdpError::Protocol, "pointer cache miss: index=9");
    // No palette update has reached this state, so the missing palette is noticed through the
    // whole decoder as well.
    EXPECT_RDP_ERROR(fast(s, 11, new_pointer(8, 4, 1, 1, Bytes(2), {})), RdpError::Protocol,
                     "received 8bpp pointer but the server has not sent a palette yet");
}

// Builds one surface command: type 1, the rectangle, depth, flags, a zero byte, the codec, the
// bitmap size and a 32-bit data length. Flag 1 puts 24 more header bytes between the length and
// the data, and the length does not count them.
Bytes surface_bits(std::uint16_t l, std::uint16_t t, std::uint16_t r, std::uint16_t b, std::uint8_t bpp,
                   std::uint8_t flags, std::uint8_t codec, std::uint16_t w, std::uint16_t h, const Bytes& data) {
    WriteCursor c;
    for (std::uint16_t v : {std::uint16_t(1), l, t, r, b}) c.write_u16_le(v);
    c.write_u8(bpp), c.write_u8(flags), c.write_u8(0), c.write_u8(codec);
    c.write_u16_le(w), c.write_u16_le(h);
    c.write_u32_le(std::uint32_t(data.size()));
    if (flags & 1) c.write_zeros(24);
    c.write_slice(data);
    return c.take();
}

TEST(RdpSurfaceCommands, bits_and_markers) {
    UpdateState s;
    auto cmds = [&](const Bytes& d) { return std::get<UpdateOutcome::SurfaceCommands>(fast(s, 4, d).value).commands; };
    // A frame marker of type 4 with action 0 and frame id 7. The single byte behind it cannot hold
    // another two-byte command type and is ignored.
    auto m = cmds(bytes({4, 0, 0, 0, 7, 0, 0, 0, 0xEE}));
    ASSERT_EQ(m.size(), 1u);
    const auto& fm = std::get<SurfaceCommand::FrameMarker>(m[0].value);
    EXPECT_EQ(fm.action, 0);
    EXPECT_EQ(fm.frame_id, 7u);

    // With flag 1 the decoder has to step over the extra 24 bytes, or the pixels would be taken
    // from the wrong place. The wire's right and bottom edges are exclusive, so 2 becomes an
    // inclusive 1.
    for (std::uint8_t flags : {0, 1}) {
        auto b = cmds(surface_bits(0, 0, 2, 2, 32, flags, 0, 2, 2, Bytes(16, 0x11)));
        ASSERT_EQ(b.size(), 1u);
        const auto& bm = std::get<SurfaceCommand::Bitmap>(b[0].value);
        EXPECT_EQ(bm.right, 1);
        EXPECT_EQ(bm.bottom, 1);
        EXPECT_EQ(bm.pixels.size(), 16u);
    }
    struct Bad {
        Bytes in;
        RdpError kind;
        const char* message;
    };
    // The rows also fix the order of the checks. The empty rectangle is reported although 1 x 1
    // does not match it either, and a zero width is reported as such rather than as a mismatch
    // with the 2 x 2 rectangle.
    for (const auto& c : std::vector<Bad>{
             {surface_bits(10, 10, 10, 20, 32, 0, 0, 1, 1, {}), RdpError::Protocol,
              "surface bitmap destination rectangle is empty: (10,10)-(10,20)"},
             {surface_bits(0, 0, 3, 2, 32, 0, 0, 2, 2, Bytes(16)), RdpError::Protocol,
              "surface bitmap size does not match destination rectangle: 2x2 vs (0,0)-(3,2)"},
             {surface_bits(0, 0, 2, 2, 32, 0, 5, 2, 2, Bytes(16)), RdpError::Unsupported,
              "server sent an unnegotiated surface bitmap codec: 5"},
             {surface_bits(0, 0, 2, 2, 0, 0, 0, 2, 2, Bytes(16)), RdpError::Protocol,
              "invalid surface bitmap color depth: 0"},
             {surface_bits(0, 0, 2, 2, 32, 0, 0, 0, 2, {}), RdpError::Protocol, "surface bitmap size is zero: 0x2"},
             {bytes({2, 0}), RdpError::Protocol, "unknown surface command type: 0x0002"},
         }) {
        EXPECT_RDP_ERROR(cmds(c.in), c.kind, c.message);
    }
    // RemoteFX does not compare the sizes; its own decoder judges the data.
    auto caught = test::catch_rdp([&] { cmds(surface_bits(0, 0, 3, 2, 32, 0, 3, 2, 2, Bytes(4))); });
    // Four zero bytes are not expected to decode, so whatever error comes is caught; it just must
    // not be the size comparison that the uncompressed 2 x 2 case above runs into.
    EXPECT_EQ(caught.message.find("does not match"), std::string::npos) << caught.message;
}

// Fields not set here keep their defaults, and tests that need a codec or a persistent key set it
// on the returned order. The data is taken by value and moved in, so large bitmaps are not copied
// twice.
Order::CacheBitmap raw32(std::uint16_t id, std::uint16_t index, std::uint16_t w, std::uint16_t h, Bytes data) {
    Order::CacheBitmap o;
    o.cache_id = id;
    o.cache_index = index;
    o.width = w;
    o.height = h;
    o.bpp = 32;
    o.data = std::move(data);
    return o;
}

TEST(RdpGdiCaches, bitmap_cache_cells_rows_and_limits) {
    Palette pal;
    RfxContext rfx;
    BitmapCache cache;
    // The last announced entry of each cell is kept; the next index is refused.
    const std::uint16_t limits[] = {600, 600, 2048, 4096, 2048};
    for (std::uint16_t id = 0; id < 5; ++id) {
        cache.store(raw32(id, std::uint16_t(limits[id] - 1), 1, 1, Bytes(4, 1)), pal, rfx);
        ASSERT_NE(cache.get(id, std::uint16_t(limits[id] - 1)), nullptr) << "cell " << id;
        EXPECT_RDP_ERROR(cache.store(raw32(id, limits[id], 1, 1, Bytes(4)), pal, rfx), RdpError::Protocol,
                         fmt::format("bitmap cache cacheIndex out of range: cell {} index {} limit {}", id,
                                     limits[id], limits[id]));
        EXPECT_EQ(cache.get(id, limits[id]), nullptr);
    }
    // 0x7FFF is accepted in all five cells although it lies far above their limits; a range check
    // without this exception would throw here.
    for (std::uint16_t id = 0; id < 5; ++id) cache.store(raw32(id, 0x7FFF, 1, 1, Bytes(4)), pal, rfx);
    EXPECT_RDP_ERROR(cache.store(raw32(5, 0, 1, 1, Bytes(4)), pal, rfx), RdpError::Protocol,
                     "bitmap cache cacheId out of range: 5");
    EXPECT_RDP_ERROR(cache.store(raw32(0, 0, 0, 1, Bytes(4)), pal, rfx), RdpError::Protocol,
                     "cached bitmap size is zero: 0x1");
    // Four bytes are far too few for this size, yet the size is what gets reported, so it is
    // checked before the data length.
    EXPECT_RDP_ERROR(cache.store(raw32(0, 0, 4097, 4096, Bytes(4)), pal, rfx), RdpError::Protocol,
                     "cached bitmap too large: 4097x4096");
    auto v3 = raw32(0, 0, 1, 1, Bytes(4));
    v3.codec_id = 5;
    EXPECT_RDP_ERROR(cache.store(v3, pal, rfx), RdpError::Unsupported, "cached bitmap uses an unnegotiated codec: 5");

    // Wire rows bottom-up (A B, then C D) are cached top row first.
    Bytes wire = {1, 1, 1, 0, 2, 2, 2, 0, 3, 3, 3, 0, 4, 4, 4, 0};
    cache.store(raw32(1, 7, 2, 2, wire), pal, rfx);
    const CachedBitmap* b = cache.get(1, 7);
    ASSERT_NE(b, nullptr);
    // The cached order is C D A B: byte 0 belongs to C, and byte 12 starts the fourth pixel, B.
    EXPECT_EQ(b->pixels[0], 3);
    EXPECT_EQ(b->pixels[12], 2);
    // Rows wider than the block they are swapped by, and a middle row that stays.
    {
        // A pixel's value is row * 80 + column, at most 2 * 80 + 69 = 229. It therefore fits one
        // byte and is different for each of the 210 pixels, so a piece of a row left unswapped is
        // noticed.
        const std::uint16_t w = 70, h = 3;
        Bytes rows;
        for (int r = 0; r < h; ++r)
            for (int x = 0; x < w; ++x) rows.insert(rows.end(), 4, std::uint8_t(r * 80 + x));
        cache.store(raw32(1, 8, w, h, rows), pal, rfx);
        const CachedBitmap* c = cache.get(1, 8);
        ASSERT_NE(c, nullptr);
        // Mismatches are counted to give one failure instead of up to 210.
        int wrong = 0;
        for (int r = 0; r < h; ++r)
            for (int x = 0; x < w; ++x) wrong += c->pixels[std::size_t(r * w + x) * 4] != std::uint8_t((h - 1 - r) * 80 + x);
        EXPECT_EQ(wrong, 0);
    }
    // A failed store leaves the earlier entry in place.
    EXPECT_ANY_THROW(cache.store(raw32(1, 7, 2, 2, Bytes(12)), pal, rfx));
    EXPECT_EQ(cache.get(1, 7)->pixels[0], 3);
    EXPECT_EQ(cache.get(2, 2), nullptr);

    // Persistent keys: only keyed entries, sorted by index.
    auto keys = cache.persist_cells();
    // The bitmaps stored so far had no key, so they must not be listed.
    for (const auto& l : keys) EXPECT_TRUE(l.empty());
    // Index 9 is stored before index 3 to show the sorting. A key is packed with its first half in
    // the low 32 bits: (5, 0) gives 5, and (1, 2) gives 2 * 2^32 + 1.
    auto k1 = raw32(2, 9, 1, 1, Bytes(4));
    k1.key = std::pair<std::uint32_t, std::uint32_t>{1, 2};
    auto k2 = raw32(2, 3, 1, 1, Bytes(4));
    k2.key = std::pair<std::uint32_t, std::uint32_t>{5, 0};
    cache.store(k1, pal, rfx);
    cache.store(k2, pal, rfx);
    keys = cache.persist_cells();
    EXPECT_EQ(keys[2], (std::vector<std::uint64_t>{5, (std::uint64_t(2) << 32) | 1}));

    // The pixel memory of all entries is capped; replacing an entry frees its share.
    BitmapCache small(64);
    // The limit is 64 bytes. Two entries take 16 + 16 = 32, replacing the second by 32 bytes gives
    // 48, and a third brings it to 64. Had the replaced 16 not been given back, the third would
    // already fail; as it is, the next 4 bytes do.
    small.store(raw32(0, 0, 2, 2, Bytes(16)), pal, rfx);
    small.store(raw32(0, 1, 2, 2, Bytes(16)), pal, rfx);
    small.store(raw32(0, 1, 4, 2, Bytes(32)), pal, rfx);
    small.store(raw32(0, 2, 2, 2, Bytes(16)), pal, rfx);
    EXPECT_RDP_ERROR(small.store(raw32(0, 3, 1, 1, Bytes(4)), pal, rfx), RdpError::Protocol,
                     "bitmap cache memory limit exceeded");
    // The refused bitmap must not be counted either.
    EXPECT_EQ(small.memory(), 64u);
}

TEST(RdpGdiCaches, brush_and_glyph_cache) {
    Palette pal;
    BrushCache brushes;
    // Eight rows of one byte in the last of 64 entries. A ninth byte is an error, not surplus to
    // be ignored.
    brushes.store({Bytes(8, 0x0F), 1, 63}, pal);
    EXPECT_NE(brushes.mono(63), nullptr);
    EXPECT_RDP_ERROR(brushes.store({Bytes(9), 1, 0}, pal), RdpError::Protocol,
                     "monochrome brush data length mismatch: 9");
    EXPECT_RDP_ERROR(brushes.store({Bytes(8), 1, 64}, pal), RdpError::Protocol, "brush cache index out of range: 64");
    // 8 x 8 pixels at 3 bytes are 192 bytes. This depth needs no palette, whereas the 8 bpp brush
    // below does.
    brushes.store({Bytes(64 * 3, 0x20), 24, 1}, pal);
    ASSERT_NE(brushes.color(1), nullptr);
    EXPECT_RDP_ERROR(brushes.store({Bytes(64), 8, 2}, pal), RdpError::Protocol,
                     "received 8bpp bitmap but the server has not sent a palette yet");

    GlyphCache glyphs;
    // A glyph 9 wide and 2 high takes 2 bytes per row, so 4 in all; the same glyph with 3 is
    // refused. Index 253 is the last one in this cell.
    glyphs.store(0, CachedGlyph{Bytes(4), 0, 0, 253, 9, 2});
    EXPECT_RDP_ERROR(glyphs.store(0, CachedGlyph{Bytes(3), 0, 0, 1, 9, 2}), RdpError::Underrun,
                     "glyph bitmap underrun: need 4 have 3");
    EXPECT_RDP_ERROR(glyphs.store(8, CachedGlyph{Bytes(4), 0, 0, 254, 1, 1}), RdpError::Protocol,
                     "glyph cache cacheIndex out of range: cell 8 index 254 limit 254");
    // Cell 9 is smaller than the others tried here, with 63 as its last index. The cell number
    // itself ends at 9.
    glyphs.store(9, CachedGlyph{Bytes(1), 0, 0, 63, 1, 1});
    EXPECT_RDP_ERROR(glyphs.store(9, CachedGlyph{Bytes(1), 0, 0, 64, 1, 1}), RdpError::Protocol,
                     "glyph cache cacheIndex out of range: cell 9 index 64 limit 64");
    EXPECT_RDP_ERROR(glyphs.store(10, CachedGlyph{}), RdpError::Protocol, "glyph cache cacheId out of range: 10");
    EXPECT_EQ(glyphs.get(0, 253).cx, 9);
    EXPECT_RDP_ERROR(glyphs.get(0, 1), RdpError::Protocol, "glyph cache miss: cell 0 index 1");
    // Lookups check the range as well, so a bad index gives a range error and not a cache miss.
    EXPECT_RDP_ERROR(glyphs.get(9, 64), RdpError::Protocol, "glyph cache cacheIndex out of range: cell 9 index 64");
    EXPECT_RDP_ERROR(glyphs.fragment_get(3), RdpError::Protocol, "glyph fragment cache miss: index=3");
    // An empty fragment is refused, and the put below shows that the same index can still be
    // filled afterwards.
    EXPECT_RDP_ERROR(glyphs.fragment_put(3, {}), RdpError::Protocol, "glyph fragment length is 0: index=3");
    glyphs.fragment_put(3, bytes({1, 2}));
    EXPECT_EQ(glyphs.fragment_get(3), bytes({1, 2}));
}

TEST(RdpUpdateDecoding, consume_order_fills_the_caches) {
    UpdateState s;
    Order::CacheGlyph cg;
    cg.cache_id = 1;
    // The middle glyph is 9 pixels wide and needs 2 bytes but has 1. Glyphs are stored one after
    // another, so the first stays in the cache, and the third is not reached.
    cg.glyphs = {CachedGlyph{Bytes(1), 0, 0, 1, 1, 1}, CachedGlyph{Bytes(1), 0, 0, 2, 9, 1},
                 CachedGlyph{Bytes(1), 0, 0, 3, 1, 1}};
    EXPECT_RDP_ERROR(update::consume_order({cg}, s), RdpError::Underrun, "glyph bitmap underrun: need 2 have 1");
    EXPECT_EQ(s.glyph_cache.get(1, 1).cx, 1);
    EXPECT_ANY_THROW(s.glyph_cache.get(1, 3));

    // A FastGlyph carrying its glyph stores it and is still returned for painting.
    GlyphOrder g;
    g.cache_id = 2;
    g.glyph = CachedGlyph{bytes({0xAA}), 0, 0, 5, 8, 1};
    // A true result tells the caller that the order still has to be painted; the cache orders and
    // the frame marker below give false.
    auto painted = update::consume_order({Order::Draw{g, std::nullopt}}, s);
    EXPECT_TRUE(painted);
    EXPECT_EQ(s.glyph_cache.get(2, 5).data, bytes({0xAA}));
    // The store comes first, so bad glyph data ends in an error before the order is handed out for
    // painting.
    g.glyph->data.clear();
    EXPECT_RDP_ERROR(update::consume_order({Order::Draw{g, std::nullopt}}, s), RdpError::Underrun,
                     "glyph bitmap underrun: need 1 have 0");

    EXPECT_FALSE(update::consume_order({raw32(0, 1, 1, 1, Bytes(4))}, s));
    EXPECT_NE(s.bitmap_cache.get(0, 1), nullptr);
    EXPECT_FALSE(update::consume_order({Order::CacheBrush{Bytes(8), 1, 2}}, s));
    EXPECT_NE(s.brush_cache.mono(2), nullptr);
    EXPECT_FALSE(update::consume_order({Order::FrameMarker{}}, s));

    // A whole list: only its cache orders reach the caches, in list order, so
    // the later of two brushes for one entry stays.
    auto brush = [](std::uint8_t row) {
        Bytes body = concat(bytes({3, 1, 8, 8, 0, 8}), Bytes(8, row));
        // The length field of this order type is smaller than the real size: the body is 6 + 8 =
        // 14 bytes and 14 - 7 = 7 is written. A wrong value would make the decoder look for the
        // next order at the wrong place.
        const std::uint16_t len = std::uint16_t(body.size() - 7);
        return concat(bytes({0x03, len & 0xFF, len >> 8, 0, 0, 0x07}), body);
    };
    const Bytes memblt = bytes({0x01 | 0x08, 0x0D, 0x02, 0x00, 5, 0});
    // The leading 4 is the order count. Drawing orders and brushes alternate, so the brushes sit
    // at positions 1 and 3, which is what stored() has to list.
    Bytes orders = concat(concat(concat(concat(bytes({4, 0}), memblt), brush(0x11)), memblt), brush(0x22));
    auto list = fast(s, 0, orders);
    // A reference into list, which is a named variable so that the orders outlive the checks
    // below.
    const OrderList& items = std::get<UpdateOutcome::Orders>(list.value).orders;
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items.stored(), (std::vector<std::uint32_t>{1, 3}));
    update::consume_orders(items, s);
    ASSERT_NE(s.brush_cache.mono(3), nullptr);
    // Both brushes went to entry 3 with rows of 0x11 and then 0x22; 0x11 here would mean they were
    // applied in the wrong order.
    EXPECT_EQ((*s.brush_cache.mono(3))[0], 0x22);
}

}  // namespace
}  // namespace velmora::rdp
