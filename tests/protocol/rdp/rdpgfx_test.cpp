// The graphics pipeline: RDPGFX PDUs applied to surfaces and composed into
// the framebuffer, frame acknowledgements, and the bounds on server-chosen
// sizes of surfaces, the cache and resets.
#include <gtest/gtest.h>

#include <cstring>

#include "protocol/rdp/codec/planar.hpp"
#include "protocol/rdp/core/rdpgfx.hpp"
#include "protocol/rdp/gdi/framebuffer.hpp"
#include "protocol/rdp/gdi/gfx_surfaces.hpp"
#include "rdp_test_util.hpp"

namespace velmora::rdp {
namespace rdpgfx_test {

using test::bytes;
using test::concat;

// Little-endian builder of PDU bodies.
struct Body {
    Bytes b;
    // Returning the object allows chaining. On a temporary the reference lasts only to the end of
    // the full expression, so pass a chain straight to pdu instead of binding it to a name.
    Body& u8(std::uint8_t v) { return b.push_back(v), *this; }
    Body& u16(std::uint16_t v) { return u8(std::uint8_t(v)).u8(std::uint8_t(v >> 8)); }
    // The low half goes first, so 0x00080004 is stored as 04 00 08 00.
    Body& u32(std::uint32_t v) { return u16(std::uint16_t(v)).u16(std::uint16_t(v >> 16)); }
    Body& rect(std::uint16_t l, std::uint16_t t, std::uint16_t r, std::uint16_t bo) { return u16(l).u16(t).u16(r).u16(bo); }
    Body& raw(const Bytes& d) { return b.insert(b.end(), d.begin(), d.end()), *this; }
};

// The length field counts its own 8-byte header: a 4-byte body, as in end_frame, gives 12. The
// audio tests' builder of the same name leaves its header out.
Bytes pdu(std::uint16_t cmd, const Body& body) {
    Body h;
    h.u16(cmd).u16(0).u32(std::uint32_t(8 + body.b.size())).raw(body.b);
    return h.b;
}

// The default format 0x20 keeps surfaces opaque; 0x21 is the one that stores alpha.
Bytes create_surface(std::uint16_t id, std::uint16_t w, std::uint16_t h, std::uint8_t format = 0x20) {
    return pdu(0x0009, Body().u16(id).u16(w).u16(h).u8(format));
}
Bytes map_surface(std::uint16_t id, std::uint32_t x, std::uint32_t y) {
    return pdu(0x000F, Body().u16(id).u16(0).u32(x).u32(y));
}
// Colours are taken as red, green, blue but written blue first, as the PDU wants them. The count
// is independent of the rectangles supplied, so the caller must keep the two in step.
Bytes solid_fill(std::uint16_t id, std::uint8_t r, std::uint8_t g, std::uint8_t b, Body rects, std::uint16_t count) {
    return pdu(0x0004, Body().u16(id).u8(b).u8(g).u8(r).u8(0).u16(count).raw(rects.b));
}
// The frame id is the second value of the body, after a 4-byte field left at zero.
Bytes start_frame(std::uint32_t id) { return pdu(0x000B, Body().u32(0).u32(id)); }
Bytes end_frame(std::uint32_t id) { return pdu(0x000C, Body().u32(id)); }

// Surfaces and framebuffer persist between run calls, so a test can create and map in one message
// and draw in a later one. A new Pipeline starts without surfaces.
struct Pipeline {
    GfxSurfaces surfaces;
    Framebuffer fb{64, 48};
    GfxOutcome run(const Bytes& message) { return rdpgfx::process(surfaces, fb, message); }
    std::uint32_t pixel(int x, int y) const { return fb.read_pixel(std::uint16_t(x), std::uint16_t(y)); }
};

constexpr std::uint32_t RED = 0xFF0000FF;  // R in the lowest byte

TEST(Rdpgfx, caps_advertise_is_the_fixed_offer) {
    Bytes caps = rdpgfx::build_caps_advertise();
    // 130 bytes are the 8-byte header, a 2-byte count and ten sets of 12 bytes; 0x82 and 0x0A in
    // the check below are this size and this count.
    ASSERT_EQ(caps.size(), 130u);
    EXPECT_EQ(Bytes(caps.begin(), caps.begin() + 22),
              bytes({0x12, 0, 0, 0, 0x82, 0, 0, 0, 0x0A, 0, 0x01, 0x07, 0x0A, 0x00, 0x04, 0, 0, 0, 0x82, 0, 0, 0}));
    // 8.1 is the one set with AVC420_ENABLED.
    EXPECT_EQ(Bytes(caps.begin() + 106, caps.begin() + 118), bytes({0x05, 0x01, 0x08, 0x00, 4, 0, 0, 0, 0x12, 0, 0, 0}));
    // The set's data length may exceed the flags. With 8, four zero bytes follow the flags, and
    // the total is 8 + 2 + 4 + 4 + 8 = 26.
    Bytes one = rdpgfx::build_caps_advertise_for({{0x00080004, 8, 0x02}});
    EXPECT_EQ(one, bytes({0x12, 0, 0, 0, 26, 0, 0, 0, 1, 0, 0x04, 0, 0x08, 0, 8, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(Rdpgfx, a_frame_is_composed_at_its_end_and_acknowledged_once) {
    Pipeline p;
    // The surface has to be mapped before drawing, or the frame would have no place in the
    // framebuffer.
    p.run(concat(create_surface(1, 32, 32), map_surface(1, 0, 0)));
    auto out = p.run(concat(start_frame(7), solid_fill(1, 255, 0, 0, Body().rect(0, 0, 8, 8), 1)));
    EXPECT_TRUE(out.replies.empty());
    EXPECT_NE(p.pixel(1, 1), RED) << "composed before ENDFRAME";
    out = p.run(end_frame(7));
    ASSERT_EQ(out.replies.size(), 1u);
    // The acknowledgement is 20 bytes long. Its last two values are the frame id, 7, and the
    // running total of decoded frames, 1.
    EXPECT_EQ(out.replies[0], bytes({0x0D, 0, 0, 0, 0x14, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 1, 0, 0, 0}));
    EXPECT_EQ(p.pixel(1, 1), RED);
    EXPECT_EQ(p.pixel(8, 8), 0u);  // outside the fill: the framebuffer's own

    // Outside a frame a fill lands at once; two ENDFRAMEs give two acks in order.
    p.run(solid_fill(1, 0, 0, 255, Body().rect(10, 10, 12, 12), 1));
    EXPECT_EQ(p.pixel(10, 10), 0xFFFF0000u);
    // ENDFRAME 9 has no matching start, yet it is acknowledged and counted. The five bytes left
    // over are too few for a header and are ignored.
    out = p.run(concat(concat(start_frame(8), end_frame(8)), concat(end_frame(9), bytes({1, 2, 3, 4, 5}))));
    ASSERT_EQ(out.replies.size(), 2u);
    EXPECT_EQ(out.replies[0][16], 2);
    EXPECT_EQ(out.replies[1][12], 9);
    EXPECT_EQ(out.replies[1][16], 3);

    // An error before the ENDFRAME: no acknowledgement, the fill before it stays.
    auto bad = test::catch_rdp([&] {
        // Command 0x0012 stops processing, so the ENDFRAME behind it in the same message is never
        // reached.
        p.run(concat(concat(start_frame(10), solid_fill(1, 0, 255, 0, Body().rect(0, 0, 2, 2), 1)),
                     concat(pdu(0x0012, Body()), end_frame(10))));
    });
    EXPECT_TRUE(bad.thrown);
    EXPECT_EQ(bad.kind, RdpError::Unsupported);
    EXPECT_EQ(bad.message, "rdpgfx command 0x0012 not implemented");
    // The total stays at the three frames ended before, and the frame opened by start 10 remains
    // open. The exception does not roll the state back.
    EXPECT_EQ(p.surfaces.frames_decoded, 3u);
    EXPECT_TRUE(p.surfaces.in_frame);
}

TEST(Rdpgfx, malformed_pdus_fail_with_their_texts) {
    struct Case {
        Bytes message;
        RdpError kind;
        std::string text;
    };
    // Several cases sit one step past a limit: slot 4097, height 8193, 17 monitors, 319 of 320
    // monitor bytes. The accepted values next to them, slot 4096 and 16 monitors, are tried after
    // the loop.
    const std::vector<Case> cases{
        {bytes({0x0B, 0, 0, 0, 4, 0, 0, 0}), RdpError::Protocol, "rdpgfx header too short: 4"},
        {bytes({0x0B, 0, 0, 0, 16, 0, 0, 0, 1}), RdpError::Underrun, "need 8 bytes, have 1"},
        {pdu(0x0000, Body()), RdpError::Unsupported, "rdpgfx command 0x0000 not implemented"},
        {pdu(0x001B, Body()), RdpError::Unsupported, "rdpgfx command 0x001b not implemented"},
        {pdu(0x0006, Body().u16(1).u32(0).u32(0).u16(0).rect(0, 0, 1, 1)), RdpError::Protocol, "rdpgfx invalid cache slot: 0"},
        {pdu(0x0008, Body().u16(4097)), RdpError::Protocol, "rdpgfx invalid cache slot: 4097"},
        {pdu(0x0007, Body().u16(4097).u16(1).u16(0)), RdpError::Protocol, "rdpgfx invalid cache slot: 4097"},
        {create_surface(2, 32767, 10), RdpError::Protocol, "rdpgfx surface size out of range: 32767x10"},
        {create_surface(2, 10, 8193), RdpError::Protocol, "rdpgfx surface size out of range: 10x8193"},
        {create_surface(2, 10, 10, 0x22), RdpError::Protocol, "invalid graphics surface pixel format: 0x22"},
        {pdu(0x000E, Body().u32(800).u32(600).u32(17)), RdpError::Protocol,
         "rdpgfx reset graphics size out of range: 800x600 monitors 17"},
        {pdu(0x000E, Body().u32(8193).u32(600).u32(1)), RdpError::Protocol,
         "rdpgfx reset graphics size out of range: 8193x600 monitors 1"},
        {pdu(0x000E, Body().u32(800).u32(600).u32(16).raw(Bytes(319, 0))), RdpError::Underrun, "need 320 bytes, have 319"},
        {pdu(0x0010, Body().u16(5463)), RdpError::Protocol, "rdpgfx cache import count out of range: 5463"},
        {solid_fill(1, 0, 0, 0, Body().rect(5, 0, 5, 1), 1), RdpError::Protocol, "rdpgfx invalid rectangle: (5,0)-(5,1)"},
        {pdu(0x0001, Body().u16(1).u16(0).u8(0x22).rect(0, 0, 1, 1).u32(0)), RdpError::Protocol,
         "rdpgfx invalid pixel format: 0x22"},
        {solid_fill(9, 0, 0, 0, Body().rect(0, 0, 1, 1), 1), RdpError::Protocol, "graphics surface does not exist: 9"},
        {pdu(0x0001, Body().u16(1).u16(0x0007).u8(0x20).rect(0, 0, 1, 1).u32(0)), RdpError::Unsupported,
         "graphics codec 0x0007 not implemented"},
        {map_surface(1, 70000, 0), RdpError::Protocol, "graphics surface output origin out of bounds: (70000,0)"},
    };
    for (const auto& c : cases) {
        Pipeline p;
        // Surface 1 must exist so that cases naming it get as far as the check they aim at.
        // Surface 9 is left out on purpose for the missing-surface text. The fresh Pipeline keeps
        // one case from affecting the next.
        p.run(create_surface(1, 100, 50));
        auto caught = test::catch_rdp([&] { p.run(c.message); });
        EXPECT_TRUE(caught.thrown) << c.text;
        EXPECT_EQ(caught.kind, c.kind) << c.text;
        EXPECT_EQ(caught.message, c.text);
    }
    Pipeline p;
    p.run(create_surface(1, 100, 50));
    // Sixteen monitors at 20 bytes each need exactly 320 bytes.
    auto out = p.run(pdu(0x000E, Body().u32(1024).u32(768).u32(16).raw(Bytes(320, 0))));
    ASSERT_TRUE(out.reset);
    EXPECT_EQ(out.reset->first, 1024);
    p.run(pdu(0x0006, Body().u16(1).u32(0).u32(0).u16(4096).rect(0, 0, 1, 1)));
    EXPECT_TRUE(p.surfaces.cache.contains(4096));
}

TEST(GfxSurfaces, surface_geometry_and_pixel_formats) {
    GfxSurfaces s;
    s.create(1, 100, 50, 0x20);
    const Surface& surface = s.surfaces.at(1);
    // Both sides are rounded up to a multiple of 16: 100 to 112 and 50 to 64. The stride is 112 *
    // 4 = 448, and 448 * 64 = 28672 bytes start out as opaque white.
    EXPECT_EQ(surface.aligned_width, 112u);
    EXPECT_EQ(surface.aligned_height, 64u);
    EXPECT_EQ(surface.stride, 448u);
    EXPECT_EQ(surface.pixels, PictureBytes(28672, 0xFF));

    Bytes xrgb = bytes({0x10, 0x20, 0x30, 0x00});
    // Pixels arrive blue first and are stored red first. With the alpha flag false the fourth byte
    // is ignored and 0xFF stored; with it true, as in the next command, 0x80 is kept.
    s.surface_command({1, gfx::CODEC_UNCOMPRESSED, false, Rect{0, 0, 1, 1}, xrgb});
    EXPECT_EQ(Bytes(surface.pixels.begin(), surface.pixels.begin() + 4), bytes({0x30, 0x20, 0x10, 0xFF}));
    Bytes argb = bytes({0x10, 0x20, 0x30, 0x80});
    s.surface_command({1, gfx::CODEC_UNCOMPRESSED, true, Rect{0, 0, 1, 1}, argb});
    EXPECT_EQ(Bytes(surface.pixels.begin(), surface.pixels.begin() + 4), bytes({0x30, 0x20, 0x10, 0x80}));
    EXPECT_RDP_ERROR(s.surface_command({1, gfx::CODEC_UNCOMPRESSED, false, Rect{0, 0, 2, 1}, argb}), RdpError::Underrun,
                     "graphics uncompressed bitmap data underrun: need 8 have 4");
    // The bounds are the aligned 112x64, not the requested 100x50. The region is checked before
    // the data: the 4 bytes given are also too few, but the region error is the one reported.
    EXPECT_RDP_ERROR(s.surface_command({1, gfx::CODEC_UNCOMPRESSED, false, Rect{0, 0, 113, 1}, argb}), RdpError::Protocol,
                     "graphics surface region out of bounds: (0,0)-(113,1) exceeds 112x64");

    const std::uint8_t green[4] = {0, 255, 0, 255};
    // A fill reaching past the right edge is clipped at column 112, where a surface command would
    // be refused. Only a rectangle that starts outside, like the one at 113 below, is an error.
    s.solid_fill(1, green, {Rect{90, 0, 200, 10}});
    EXPECT_EQ(surface.pixels[9 * 448 + 111 * 4 + 1], 255);
    // Column 89 lies just left of the fill. Its red and blue stay 255, which green would have set
    // to 0, so the left edge is inclusive and nothing spills over it.
    EXPECT_EQ(surface.pixels[9 * 448 + 89 * 4], 0xFF);
    EXPECT_EQ(surface.pixels[9 * 448 + 89 * 4 + 2], 0xFF);
    EXPECT_RDP_ERROR(s.solid_fill(1, green, {Rect{113, 0, 120, 1}}), RdpError::Protocol,
                     "graphics solid fill region out of bounds: (113,0)");
}

TEST(GfxSurfaces, copies_cache_and_composition) {
    GfxSurfaces s;
    s.create(1, 16, 16, 0x20);
    Surface& surface = s.surfaces.at(1);
    for (std::size_t x = 0; x < 8; ++x) surface.pixels[x * 4] = std::uint8_t(x);  // row 0: R = x
    // Overlapping copy within one surface reads the source as it was.
    s.surface_to_surface(1, 1, Rect{0, 0, 4, 1}, {{2, 0}});
    for (std::size_t x = 0; x < 6; ++x) EXPECT_EQ(surface.pixels[x * 4], x < 2 ? x : x - 2) << x;

    s.create(2, 100, 4, 0x20);
    // The entry is 100 pixels wide so that placing it at 65500 gives 65600, which no longer fits a
    // 16-bit coordinate. Slot 7 stays filled until the eviction below.
    s.surface_to_cache(2, 7, Rect{0, 0, 100, 1});
    EXPECT_RDP_ERROR(s.cache_to_surface(7, 1, {{65500, 0}}), RdpError::Protocol, "rectangle width overflow: 65500+100");
    s.surface_to_cache(1, 5, Rect{0, 0, 4, 1});
    EXPECT_RDP_ERROR(s.cache_to_surface(6, 1, {{0, 0}}), RdpError::Protocol, "graphics cache slot is empty: 6");
    // Slot 5 was stored after the overlapping copy, so its reds are 0, 1, 0, 1 and column 2 of row
    // 3 receives 0.
    s.cache_to_surface(5, 1, {{0, 3}});
    EXPECT_EQ(surface.pixels[3 * surface.stride + 2 * 4], 0);
    s.evict(5);
    // Evicting an empty slot is no error, and it must not subtract the entry's memory a second
    // time.
    s.evict(5);
    s.evict(7);
    EXPECT_TRUE(s.cache.empty());
    EXPECT_EQ(s.cache_memory, 0u);

    // At (65535, 0) the surface is placed but nothing of it fits the framebuffer.
    Framebuffer fb(32, 32);
    s.map_to_output(1, 65535, 0);
    const std::uint8_t blue[4] = {0, 0, 255, 255};
    s.solid_fill(1, blue, {Rect{0, 0, 16, 16}});
    s.update(fb);
    EXPECT_EQ(fb.read_pixel(0, 0), 0u);
    s.map_to_output(1, 8, 8);
    // A new fill after the remapping gives the next update a dirty region to compose at the new
    // place.
    s.solid_fill(1, blue, {Rect{0, 0, 16, 16}});
    s.update(fb);
    EXPECT_EQ(fb.read_pixel(8, 8), 0xFFFF0000u);
    EXPECT_EQ(fb.read_pixel(7, 8), 0u);
    // Composing uses up the dirty list, so a later update does not draw the same region again.
    EXPECT_TRUE(surface.dirty.empty());

    // ClearCodec's context belongs to the surface set; a reset sets its sequence back.
    Bytes clear_one = bytes({0, 9, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 1});
    s.surface_command({1, gfx::CODEC_CLEARCODEC, false, Rect{0, 0, 1, 1}, clear_one});
    ASSERT_TRUE(s.clear);
    EXPECT_EQ(s.clear->expected_sequence, 10);

    // After a reset the surface is white again, but shows only what is drawn next.
    s.reset();
    EXPECT_EQ(s.clear->expected_sequence, 0);
    EXPECT_EQ(surface.pixels[0], 0xFF);
    EXPECT_TRUE(surface.dirty.empty());
    // With nothing dirty the update leaves the framebuffer alone, and the blue from before the
    // reset is still visible.
    s.update(fb);
    EXPECT_EQ(fb.read_pixel(8, 8), 0xFFFF0000u);
}

TEST(GfxSurfaces, alpha_codec_and_avc444_passthrough) {
    // The same alpha data goes to both formats: 0x21 stores 0x80, while 0x20 stays opaque.
    for (std::uint8_t format : {0x21, 0x20}) {
        GfxSurfaces s;
        s.create(1, 8, 8, format);
        // After the signature and the compressed flag comes one run of alpha 0x80. The length
        // bytes 0xFF and 0xFFFF each defer to a wider field, which holds 10. The region has only 8
        // pixels, so the surplus of the run is dropped.
        Bytes runs = bytes({0x4C, 0x41, 1, 0, 0x80, 0xFF, 0xFF, 0xFF, 10, 0, 0, 0});
        s.surface_command({1, gfx::CODEC_ALPHA, false, Rect{0, 0, 4, 2}, runs});
        const Surface& surface = s.surfaces.at(1);
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 4; ++x)
                EXPECT_EQ(surface.pixels[y * surface.stride + x * 4 + 3], format == 0x21 ? 0x80 : 0xFF);
        // Row 2 is directly below the region and shows that the two surplus pixels were not
        // written there.
        EXPECT_EQ(surface.pixels[2 * surface.stride + 3], 0xFF);
        EXPECT_RDP_ERROR(s.surface_command({1, gfx::CODEC_ALPHA, false, Rect{0, 0, 4, 2}, bytes({1, 2, 0, 0})}),
                         RdpError::Protocol, "invalid graphics alpha codec signature: 0x0201");
    }

    GfxSurfaces s;
    s.create(1, 64, 32, 0x20);
    // LC 1: one stream, one region, then H.264 bytes.
    Bytes stream = concat(test::u32le(1u << 30), test::u32le(1));
    stream = concat(stream, bytes({0, 0, 0, 0, 64, 0, 32, 0, 22, 100, 0, 0, 0, 1, 0x65, 0xAA}));
    // These streams are handed on with output coordinates and not drawn into the surface, so
    // without a mapping there is no rectangle to give them.
    EXPECT_RDP_ERROR(s.surface_command({1, gfx::CODEC_AVC444, false, Rect{}, stream}), RdpError::Protocol,
                     "graphics surface is not mapped to output: 1");
    s.map_to_output(1, 100, 50);
    const PictureBytes before = s.surfaces.at(1).pixels;
    s.surface_command({1, gfx::CODEC_AVC444V2, false, Rect{}, stream});
    ASSERT_EQ(s.passthrough.size(), 1u);
    // The 64x32 region is moved by the mapped origin: 100 + 64 = 164 and 50 + 32 = 82.
    EXPECT_EQ(s.passthrough[0].first, (Rect{100, 50, 164, 82}));
    EXPECT_EQ(s.passthrough[0].second[0], 3);
    EXPECT_EQ(s.surfaces.at(1).pixels, before);
    Bytes lc3 = stream;
    // Byte 3 is the high byte of the first word; 0xC0 sets both LC bits and makes it 3.
    lc3[3] = 0xC0;
    EXPECT_RDP_ERROR(s.surface_command({1, gfx::CODEC_AVC444, false, Rect{}, lc3}), RdpError::Protocol,
                     "AVC444 invalid LC: 3");
    s.reset();
    EXPECT_TRUE(s.passthrough.empty());
}

TEST(GfxSurfaces, planar_commands_reach_the_surface_and_a_failing_one_changes_nothing) {
    GfxSurfaces s;
    s.create(1, 16, 8, 0x20);
    const Surface& surface = s.surfaces.at(1);
    // The expected picture builds up over all the cases, so stray writes outside a command's
    // rectangle show up as well.
    PictureBytes want = surface.pixels;
    // Raw R, G and B planes without alpha.
    auto planes = [](std::size_t w, std::size_t h, std::uint8_t seed) {
        Bytes d{0x20};
        // The bytes wrap at 256. A different seed for each case keeps leftovers of an earlier
        // command from looking like correct output.
        for (std::size_t i = 0; i < 3 * w * h; ++i) d.push_back(std::uint8_t(seed + i * 7));
        return d;
    };
    // A smaller command after a larger one, then one that fails, then one after it.
    struct Case {
        Rect r;
        std::uint8_t seed;
        bool cut;
    };
    const Case cases[] = {{Rect{0, 0, 16, 8}, 1, false},
                          {Rect{3, 2, 7, 5}, 90, false},
                          {Rect{0, 0, 16, 8}, 5, true},
                          {Rect{8, 1, 10, 3}, 200, false}};
    for (const Case& c : cases) {
        Bytes data = planes(c.r.width(), c.r.height(), c.seed);
        if (c.cut) {
            // A 16x8 region needs 3 * 128 = 384 plane bytes. One is removed, and the expected
            // picture is not updated, so the comparison below proves that no partial result was
            // written.
            data.pop_back();
            EXPECT_RDP_ERROR(s.surface_command({1, gfx::CODEC_PLANAR, false, c.r, data}), RdpError::Underrun,
                             "planar raw plane data underrun: need 384 have 383");
        } else {
            s.surface_command({1, gfx::CODEC_PLANAR, false, c.r, data});
            // The expected pixels come from the planar decoder itself. This checks placement and
            // row order on the surface, not the decoding.
            const Bytes rgba = planar::decompress(data, c.r.width(), c.r.height(), false);
            const std::size_t row = std::size_t(c.r.width()) * 4;
            for (std::size_t y = 0; y < c.r.height(); ++y)
                std::memcpy(want.data() + (c.r.top + y) * surface.stride + c.r.left * 4u, rgba.data() + y * row, row);
        }
        EXPECT_EQ(surface.pixels, want) << c.r.left << "," << c.r.top;
    }
}

TEST(GfxSurfaces, server_chosen_memory_is_bounded) {
    Pipeline p;
    // 200 full-size surfaces: refused once the total would pass 1 GiB.
    int refused = 0;
    // One such surface takes 8192 * 8192 * 4 bytes, or 256 MiB. The first two are kept and each
    // later one fails.
    for (std::uint16_t id = 0; id < 200; ++id) {
        auto caught = test::catch_rdp([&] { p.run(create_surface(id, 8192, 8192)); });
        if (caught.thrown) {
            ++refused;
            EXPECT_EQ(caught.message, "rdpgfx surface memory limit exceeded");
        }
        // Checked after refused attempts too: a failed create must not leave its size in the
        // total.
        EXPECT_LE(p.surfaces.surface_memory, gfx::MAX_SURFACE_MEMORY);
    }
    EXPECT_EQ(p.surfaces.surfaces.size(), 2u);
    EXPECT_EQ(refused, 198);
    // Replacing a surface gives its memory back first; deleting frees it.
    p.run(create_surface(0, 8192, 8192));
    // Surfaces 0 and 1 are the only ones that were kept, so deleting both must bring the total
    // back to exactly zero.
    p.run(pdu(0x000A, Body().u16(0)));
    p.run(pdu(0x000A, Body().u16(1)));
    EXPECT_EQ(p.surfaces.surface_memory, 0u);

    // The cache holds at most what SMALL_CACHE announces.
    p.run(create_surface(1, 2048, 2048));
    // 2048 * 2048 * 4 bytes are 16 MiB and fill the cache to the last byte, so even the single
    // pixel that follows is refused.
    p.run(pdu(0x0006, Body().u16(1).u32(0).u32(0).u16(1).rect(0, 0, 2048, 2048)));
    EXPECT_RDP_ERROR(p.run(pdu(0x0006, Body().u16(1).u32(0).u32(0).u16(2).rect(0, 0, 1, 1))), RdpError::Protocol,
                     "rdpgfx cache size exceeded");
    // Storing over the same slot, or after an eviction, is fine.
    p.run(pdu(0x0006, Body().u16(1).u32(0).u32(0).u16(1).rect(0, 0, 2048, 2048)));
    // Slot 1 is full again at this point. Without the eviction the one-pixel store into slot 2
    // would fail as before; afterwards its 4 bytes are all that is counted.
    p.run(pdu(0x0008, Body().u16(1)));
    p.run(pdu(0x0006, Body().u16(1).u32(0).u32(0).u16(2).rect(0, 0, 1, 1)));
    EXPECT_EQ(p.surfaces.cache_memory, 4u);
}

}  // namespace
}  // namespace velmora::rdp
