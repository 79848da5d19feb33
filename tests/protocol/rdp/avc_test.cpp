// AVC420 decoding into surfaces, AVC444 repacking and the frame-stream
// encoder, with H.264 streams made by OpenH264 in the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

#include <wels/codec_api.h>

#include "encode/output_encoder.hpp"
#include "protocol/rdp/codec/avc.hpp"
#include "protocol/rdp/core/rdpgfx.hpp"
#include "protocol/rdp/gdi/framebuffer.hpp"
#include "protocol/rdp/gdi/gfx_surfaces.hpp"
#include "rdp_test_util.hpp"

namespace velmora::rdp {
namespace avc_test {

using encode::OutputEncoder;
using test::bytes;
using test::concat;
using test::u32le;

// A desktop-like RGBA picture: bands, a gradient and a moving box.
Bytes picture(int w, int h, int frame) {
    Bytes rgba(std::size_t(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = rgba.data() + (std::size_t(y) * w + x) * 4;
            const bool box = x >= 20 + frame * 4 && x < 80 + frame * 4 && y >= 30 && y < 90;
            p[0] = box ? 220 : std::uint8_t(x * 255 / w);
            p[1] = box ? 40 : std::uint8_t(y * 255 / h);
            p[2] = box ? 40 : std::uint8_t((y / 16) % 2 ? 200 : 60);
            p[3] = 255;
        }
    return rgba;
}

Nv12Image to_nv12(const Bytes& rgba, int w, int h) {
    Nv12Image img{std::uint16_t(w), std::uint16_t(h)};
    img.blit_rgba(Rect{0, 0, std::uint16_t(w), std::uint16_t(h)}, rgba, std::size_t(w) * 4, 0, 0);
    return img;
}

// NAL unit types in an Annex-B stream.
std::vector<int> nal_types(const Bytes& s) {
    std::vector<int> types;
    for (std::size_t i = 0; i + 3 < s.size(); ++i)
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) types.push_back(s[i + 3] & 0x1F);
    return types;
}
bool has(const std::vector<int>& v, int t) { return std::find(v.begin(), v.end(), t) != v.end(); }

// RFX_AVC420_BITMAP_STREAM: regions, their quality values, then the H.264 data.
Bytes avc420(const std::vector<Rect>& regions, const Bytes& h264) {
    Bytes s = u32le(std::uint32_t(regions.size()));
    for (const Rect& r : regions)
        s = concat(s, bytes({r.left & 0xFF, r.left >> 8, r.top & 0xFF, r.top >> 8, r.right & 0xFF, r.right >> 8,
                             r.bottom & 0xFF, r.bottom >> 8}));
    for (std::size_t i = 0; i < regions.size(); ++i) s = concat(s, bytes({22, 100}));
    return concat(s, h264);
}

TEST(Avc, stream_parsing_and_segments) {
    Bytes only = concat(u32le(0), bytes({0, 0, 0, 1, 9}));
    ReadCursor r(only);
    Avc420Stream s = avc::parse_avc420_cursor(r, only.size());
    EXPECT_TRUE(s.regions.empty());
    EXPECT_EQ(Bytes(s.bitstream.begin(), s.bitstream.end()), bytes({0, 0, 0, 1, 9}));
    EXPECT_EQ(r.remaining(), 0u);

    Bytes seg;
    const Bytes h264 = bytes({0, 0, 1, 9});
    Avc420Stream one{{Rect{10, 20, 30, 25}}, h264};
    avc::write_stream_segment(seg, &one);
    EXPECT_EQ(seg, bytes({1, 0, 0x0A, 0, 0x14, 0, 0x14, 0, 0x05, 0, 4, 0, 0, 0, 0, 0, 1, 9}));
    const Bytes not_annex_b = bytes({0, 1, 9});
    Avc420Stream bad{{}, not_annex_b};
    EXPECT_RDP_ERROR(avc::write_stream_segment(seg, &bad), RdpError::Encoding, "AVC420 bitstream is not Annex-B: length 3");

    // LC 1: main view then an empty segment; LC 2 the other way round.
    Bytes main = avc420({Rect{0, 0, 8, 8}}, bytes({0, 0, 0, 1, 0x65}));
    Bytes lc1 = avc::pack_avc444_passthrough(false, concat(u32le(1u << 30), main));
    Bytes seg_main;
    ReadCursor mr(main);
    Avc420Stream ms = avc::parse_avc420_cursor(mr, main.size());
    avc::write_stream_segment(seg_main, &ms);
    EXPECT_EQ(lc1, concat(concat(bytes({2}), seg_main), Bytes(6, 0)));
    Bytes lc2 = avc::pack_avc444_passthrough(true, concat(u32le(2u << 30), main));
    EXPECT_EQ(lc2, concat(concat(bytes({3}), Bytes(6, 0)), seg_main));
    Bytes lc0 = avc::pack_avc444_passthrough(false, concat(concat(u32le(std::uint32_t(main.size())), main), main));
    EXPECT_EQ(lc0, concat(concat(bytes({2}), seg_main), seg_main));

    EXPECT_RDP_ERROR(avc::parse_avc444(concat(u32le(3u << 30), main)), RdpError::Protocol, "AVC444 invalid LC: 3");
    EXPECT_RDP_ERROR(avc::parse_avc444(concat(u32le(500), main)), RdpError::Protocol,
                     "AVC444 primary stream length out of bounds: 500");
    // 2^32 - 1 regions: refused before anything is reserved.
    Bytes huge = concat(u32le(0xFFFFFFFF), Bytes(16, 0));
    ReadCursor hr(huge);
    EXPECT_RDP_ERROR(avc::parse_avc420_cursor(hr, huge.size()), RdpError::Underrun, "need 34359738360 bytes, have 16");
    ReadCursor short_r(huge);
    EXPECT_RDP_ERROR(avc::parse_avc420_cursor(short_r, 100), RdpError::Protocol,
                     "AVC420 length out of bounds: limit 100 remaining 20");
    Bytes inverted = concat(u32le(1), bytes({5, 0, 0, 0, 4, 0, 1, 0, 0, 0}));
    ReadCursor ir(inverted);
    EXPECT_RDP_ERROR(avc::parse_avc420_cursor(ir, inverted.size()), RdpError::Protocol,
                     "invalid rectangle coordinates: (5,0)-(4,1)");
}

TEST(Avc, limited_range_bt601_colours) {
    std::uint8_t p[4];
    avc::yuv_to_rgba(16, 128, 128, p);
    EXPECT_EQ(Bytes(p, p + 4), bytes({0, 0, 0, 255}));
    avc::yuv_to_rgba(235, 128, 128, p);
    EXPECT_EQ(Bytes(p, p + 4), bytes({255, 255, 255, 255}));
}

// A decoded picture converted straight from its planes: every (U, V) pair
// appears in a 2x2 block that also holds Y 0 and Y 255, so each channel's
// sum reaches both ends of its range. The pixels must be yuv_to_rgba's, the
// rest of the destination untouched, and the mirror the conversion of the
// new pixels over the regions (widened to 2x2 blocks), in both matrices.
TEST(Avc, decoded_planes_convert_exactly_over_the_whole_value_range) {
    struct Case {
        std::uint32_t w, h;
        std::vector<Rect> regions;
        bool written;
    };
    auto strips = [](std::uint32_t w) {
        std::vector<Rect> out;
        for (std::uint32_t i = 0; i < 20; ++i)
            out.push_back(Rect{std::uint16_t(i * 29 + 1), std::uint16_t(i * 9 + 3), std::uint16_t(i * 29 + 1 + w / 2),
                               std::uint16_t(i * 9 + 50)});
        return out;
    };
    std::vector<Case> cases;
    for (std::uint32_t w : {1024u, 1280u}) {
        const std::uint32_t h = w == 1024 ? 520 : 208;  // at least 65536 chroma samples
        const std::uint16_t W = std::uint16_t(w), H = std::uint16_t(h);
        cases.push_back({w, h, {Rect{0, 0, W, H}}, true});
        // Odd edges, overlaps, a single pixel, and one region running past
        // the picture (refreshed, not written) and past the destination.
        cases.push_back({w, h,
                         {Rect{1, 1, std::uint16_t(W - 1), std::uint16_t(H - 1)}, Rect{3, 5, 301, 199},
                          Rect{17, 101, 18, 102}, Rect{std::uint16_t(W - 40), std::uint16_t(H - 21),
                                                       std::uint16_t(W + 40), std::uint16_t(H + 40)}},
                         true});
        cases.push_back({w, h, strips(w), true});
        cases.push_back({w, h, {Rect{W, 0, std::uint16_t(W + 8), 8}}, false});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " regions " << c.regions.size());
        const std::uint32_t cw = c.w / 2, ch = c.h / 2, ys = c.w + 3, uvs = cw + 5;
        Bytes y(std::size_t(ys) * c.h), u(std::size_t(uvs) * ch), v(std::size_t(uvs) * ch);
        for (std::uint32_t row = 0; row < c.h; ++row)
            for (std::uint32_t x = 0; x < c.w; ++x) {
                const std::uint32_t i = (row / 2) * cw + x / 2;
                const std::uint32_t corner = (row & 1) * 2 + (x & 1);
                y[std::size_t(row) * ys + x] = std::uint8_t(corner == 0 ? 0 : corner == 3 ? 255 : i * (corner * 6 + 1) + 5);
                u[std::size_t(row / 2) * uvs + x / 2] = std::uint8_t(i);
                v[std::size_t(row / 2) * uvs + x / 2] = std::uint8_t(i >> 8);
            }
        const DecodedI420 picture{y.data(), u.data(), v.data(), c.w, c.h, ys, uvs};
        const std::uint32_t dw = c.w + 16, dh = c.h + 16;
        const std::size_t stride = std::size_t(dw) * 4 + 64;
        Bytes dest(stride * dh, 7);
        Nv12Image mirror{std::uint16_t(dw), std::uint16_t(dh)}, expect{std::uint16_t(dw), std::uint16_t(dh)};
        ASSERT_EQ(avc::write_i420(picture, dest.data(), stride, dw, dh, c.regions, &mirror), c.written);
        std::size_t wrong = 0;
        for (std::uint32_t row = 0; row < dh; ++row)
            for (std::uint32_t x = 0; x < dw; ++x) {
                const bool inside = row < c.h && x < c.w && std::any_of(c.regions.begin(), c.regions.end(), [&](const Rect& r) {
                    return x >= r.left && x < r.right && row >= r.top && row < r.bottom;
                });
                std::uint8_t px[4] = {7, 7, 7, 7};
                if (inside)
                    avc::yuv_to_rgba(y[std::size_t(row) * ys + x], u[std::size_t(row / 2) * uvs + x / 2],
                                     v[std::size_t(row / 2) * uvs + x / 2], px);
                wrong += std::memcmp(px, &dest[std::size_t(row) * stride + std::size_t(x) * 4], 4) != 0;
            }
        EXPECT_EQ(wrong, 0u);
        if (c.written)
            for (const Rect& r : c.regions)
                expect.blit_rgba(Rect::intersect(r, Rect{0, 0, std::uint16_t(dw), std::uint16_t(dh)}), dest, stride,
                                 r.left, r.top);
        EXPECT_EQ(mirror.luma, expect.luma);
        EXPECT_EQ(mirror.chroma, expect.chroma);
    }
}

// Converting with a memo of what the destination holds gives exactly what a
// full conversion gives, step after step: pictures that change in a few
// samples, regions with odd edges (their edge blocks are rewritten later),
// a write from elsewhere that is forgotten, and a smaller picture. Blocks
// whose samples did not change are not written again.
TEST(Avc, a_kept_destination_ends_as_a_full_conversion_would) {
    constexpr std::uint32_t w = 1280, h = 208, dw = w + 16, dh = h + 16;
    const std::uint32_t ys = w + 3, uvs = w / 2 + 5;
    struct Planes {
        Bytes y, u, v;
    };
    auto make = [&](std::uint32_t seed) {
        Planes p{Bytes(std::size_t(ys) * h), Bytes(std::size_t(uvs) * (h / 2)), Bytes(std::size_t(uvs) * (h / 2))};
        for (std::size_t i = 0; i < p.y.size(); ++i) p.y[i] = std::uint8_t(i * 7 + i / ys * 3);
        for (std::size_t i = 0; i < p.u.size(); ++i) {
            p.u[i] = std::uint8_t(i * 5);
            p.v[i] = std::uint8_t(i * 11 + 1);
        }
        // A few samples differ: inside an odd-edged region's first block,
        // deep inside, in chroma only, and outside every region.
        if (seed) {
            for (auto [x, y] : {std::pair{4u, 5u}, {40u, 150u}, {700u, 120u}, {1000u, 10u}}) p.y[y * ys + x] ^= 0x55;
            p.u[(198 / 2) * uvs + 300 / 2] ^= 0x21;
        }
        return p;
    };
    const Planes a = make(0), b = make(1);
    auto view = [&](const Planes& p, std::uint32_t pw, std::uint32_t ph) {
        return DecodedI420{p.y.data(), p.u.data(), p.v.data(), pw, ph, ys, uvs};
    };
    const std::size_t stride = std::size_t(dw) * 4;
    Bytes full(stride * dh, 7), kept(stride * dh, 7);
    Nv12Image full_mirror{std::uint16_t(dw), std::uint16_t(dh)}, kept_mirror{std::uint16_t(dw), std::uint16_t(dh)};
    AvcOutputMemo memo;
    const std::vector<Rect> whole{Rect{0, 0, std::uint16_t(w), std::uint16_t(h)}};
    const std::vector<Rect> odd{Rect{3, 5, 301, 199}, Rect{600, 101, 1279, 207}};
    struct Step {
        const Planes* planes;
        std::uint32_t pw, ph;
        std::vector<Rect> regions;
        bool scribble;  // something else writes to both destinations first
    };
    const std::vector<Step> steps = {
        {&a, w, h, whole, false}, {&b, w, h, odd, false},  {&a, w, h, whole, false}, {&b, w, h, whole, true},
        {&a, w, h, odd, false},   {&b, 640, 100, whole, false}, {&a, w, h, whole, false},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "step " << i);
        const Step& st = steps[i];
        if (st.scribble) {
            for (Bytes* d : {&full, &kept})
                for (std::size_t row = 140; row < 160; ++row) std::fill_n(d->begin() + row * stride + 200 * 4, 400, 9);
            memo.forget();
        }
        const DecodedI420 picture = view(*st.planes, st.pw, st.ph);
        ASSERT_TRUE(avc::write_i420(picture, full.data(), stride, dw, dh, st.regions, &full_mirror));
        ASSERT_TRUE(avc::write_i420(picture, kept.data(), stride, dw, dh, st.regions, &kept_mirror, &memo));
        EXPECT_TRUE(kept == full);
        EXPECT_TRUE(kept_mirror.luma == full_mirror.luma);
        EXPECT_TRUE(kept_mirror.chroma == full_mirror.chroma);
    }
    // The same picture again: a block whose samples did not change keeps
    // whatever it holds, one whose samples changed is written.
    kept[std::size_t(150) * stride + 40 * 4] = 1;    // samples change at (40, 150)
    kept[std::size_t(60) * stride + 500 * 4] = 1;    // no sample changes near (500, 60)
    ASSERT_TRUE(avc::write_i420(view(b, w, h), kept.data(), stride, dw, dh, whole, &kept_mirror, &memo));
    ASSERT_TRUE(avc::write_i420(view(b, w, h), full.data(), stride, dw, dh, whole, &full_mirror));
    EXPECT_EQ(kept[std::size_t(150) * stride + 40 * 4], full[std::size_t(150) * stride + 40 * 4]);
    // Without the memo (no AVX2 here) every unit is written again.
    if (avc::output_memo_used()) EXPECT_EQ(kept[std::size_t(60) * stride + 500 * 4], 1);
    else EXPECT_EQ(kept[std::size_t(60) * stride + 500 * 4], full[std::size_t(60) * stride + 500 * 4]);
}

TEST(OutputEncoderTest, software_fallback_settings_and_keyframes) {
    EXPECT_RDP_ERROR(OutputEncoder::with_bitrate(1920, 1081, 1000000), RdpError::Protocol,
                     "H264 encode size must be even: 1920x1081");
    EXPECT_RDP_ERROR(OutputEncoder::with_bitrate(0, 1080, 1000000), RdpError::Protocol, "H264 encode size is zero: 0x1080");
    EXPECT_RDP_ERROR(OutputEncoder::with_bitrate(320, 240, 0), RdpError::Protocol, "H264 encode bitrate is zero");

    auto enc = OutputEncoder::with_bitrate(320, 240, 2000000);
    EXPECT_EQ(enc->backend, encode::OutputBackend::Software);
    EXPECT_EQ(enc->description,
              "openh264 software encoder (hardware unavailable: hardware H.264 encoder unavailable on linux)");
    EXPECT_FALSE(enc->take_output(std::chrono::seconds(5)));

    std::vector<Bytes> frames;
    for (int i = 0; i < 4; ++i) {
        if (i == 2) {
            enc->set_bitrate(2000000);  // the same rate: nothing changes
            EXPECT_FALSE(enc->force_keyframe);
        }
        if (i == 3) enc->set_bitrate(1000000);
        Nv12Image img = to_nv12(picture(320, 240, i), 320, 240);
        enc->submit_nv12(img.luma, img.chroma, std::uint64_t(i) * 16);
        auto out = enc->take_output(std::chrono::milliseconds(0));
        ASSERT_TRUE(out);
        frames.push_back(*out);
    }
    EXPECT_EQ(enc->in_flight, 0u);
    for (int i : {0, 3}) {
        auto t = nal_types(frames[i]);
        EXPECT_TRUE(has(t, 7) && has(t, 8) && has(t, 5)) << "frame " << i << " is not an IDR frame with SPS and PPS";
    }
    EXPECT_FALSE(has(nal_types(frames[2]), 5));
    EXPECT_RDP_ERROR(enc->submit_nv12(Bytes(10), Bytes(5), 0), RdpError::Protocol,
                     "H264 encoder NV12 length mismatch: y need 76800 have 10 uv need 38400 have 5");
    EXPECT_RDP_ERROR(enc->set_bitrate(0), RdpError::Protocol, "H264 encode bitrate is zero");
}

// Encodes frames, sends them as WIRE_TO_SURFACE_1 AVC420 PDUs and compares
// the composed framebuffer with the source pictures.
// 1024 x 768 takes the banded conversion on the codec pool, 320 x 240 the plain one.
class Avc420Frames : public ::testing::TestWithParam<std::pair<int, int>> {};

TEST_P(Avc420Frames, decode_into_the_framebuffer) {
    const int w = GetParam().first, h = GetParam().second;
    auto enc = OutputEncoder::with_bitrate(w, h, 8000000);
    GfxSurfaces surfaces;
    Framebuffer fb(w, h);
    auto header = [](std::uint16_t cmd, std::size_t body) {
        return bytes({cmd & 0xFF, cmd >> 8, 0, 0, int(body + 8) & 0xFF, int((body + 8) >> 8) & 0xFF,
                      int((body + 8) >> 16) & 0xFF, int((body + 8) >> 24)});
    };
    Bytes setup = concat(header(0x0009, 7), bytes({1, 0, w & 0xFF, w >> 8, h & 0xFF, h >> 8, 0x20}));
    setup = concat(setup, concat(header(0x000F, 12), concat(bytes({1, 0, 0, 0}), Bytes(8, 0))));
    rdpgfx::process(surfaces, fb, setup);
    for (int frame = 0; frame < 3; ++frame) {
        Bytes source = picture(w, h, frame);
        Nv12Image img = to_nv12(source, w, h);
        enc->submit_nv12(img.luma, img.chroma, std::uint64_t(frame));
        Bytes stream = avc420({Rect{0, 0, std::uint16_t(w), std::uint16_t(h)}}, *enc->take_output(std::chrono::milliseconds(0)));
        Bytes body = concat(bytes({1, 0, 0x0B, 0, 0x20, 0, 0, 0, 0, w & 0xFF, w >> 8, h & 0xFF, h >> 8}),
                            u32le(std::uint32_t(stream.size())));
        rdpgfx::process(surfaces, fb, concat(concat(header(0x0001, body.size() + stream.size()), body), stream));
        double error = 0;
        for (std::size_t i = 0; i < source.size(); ++i)
            if (i % 4 != 3) error += std::abs(int(source[i]) - int(fb.rgba[i]));
        EXPECT_LT(error / (double(w) * h * 3), 3.0) << "frame " << frame;
    }
    EXPECT_EQ(surfaces.last_codec_id, gfx::CODEC_AVC420);
    // The NV12 mirror followed the pixels: the framebuffer's picture is the source's.
    Nv12Image expect = to_nv12(fb.rgba, w, h);
    double luma_error = 0;
    for (std::size_t i = 0; i < expect.luma.size(); ++i) luma_error += std::abs(int(expect.luma[i]) - int(fb.nv12.luma[i]));
    EXPECT_LT(luma_error / double(expect.luma.size()), 0.01);
}

INSTANTIATE_TEST_SUITE_P(Sizes, Avc420Frames, ::testing::Values(std::pair{320, 240}, std::pair{1024, 768}));

// After an AVC420 frame the surface's NV12 mirror is exactly the conversion
// of its new pixels over the regions (widened to whole 2x2 blocks), in the
// matrix of the surface's width, and still black everywhere else: odd,
// overlapping and partly outside regions, below and above 1280 pixels wide
// (the larger picture is converted in bands on the codec pool).
TEST(Avc, surface_mirror_is_the_conversion_of_the_decoded_pixels) {
    struct Case {
        int w, h;
        std::vector<Rect> regions;
    };
    const std::vector<Case> cases = {
        {640, 480, {Rect{3, 5, 301, 199}, Rect{250, 101, 640, 480}, Rect{17, 300, 18, 301}}},
        {1920, 1080, {Rect{0, 0, 1920, 1080}}},
        {1920, 1080, {Rect{1, 1, 1919, 1079}, Rect{101, 63, 1203, 900}, Rect{1500, 1000, 2000, 1200}}},
        // More regions than go two rows at a time: odd strips across the picture.
        {1920, 1080, [] {
             std::vector<Rect> strips;
             for (int i = 0; i < 20; ++i)
                 strips.push_back(Rect{std::uint16_t(i * 37 + 1), std::uint16_t(i * 53 + 3), std::uint16_t(i * 37 + 1041),
                                       std::uint16_t(i * 53 + 61)});
             return strips;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " regions " << c.regions.size());
        auto enc = OutputEncoder::with_bitrate(std::uint16_t(c.w), std::uint16_t(c.h), 8000000);
        GfxSurfaces surfaces;
        surfaces.create(1, std::uint16_t(c.w), std::uint16_t(c.h), 0x20);
        Surface& s = surfaces.surfaces.at(1);
        Nv12Image expect{std::uint16_t(s.aligned_width), std::uint16_t(s.aligned_height)};
        // The same stream through OpenH264 directly: the pixels must be its
        // planes converted one by one (the vector paths match the scalar one).
        ISVCDecoder* direct = nullptr;
        ASSERT_EQ(WelsCreateDecoder(&direct), 0);
        SDecodingParam param{};
        direct->Initialize(&param);
        unsigned char* planes[3] = {};
        SBufferInfo info{};
        const Rect bounds{0, 0, std::uint16_t(s.aligned_width), std::uint16_t(s.aligned_height)};
        for (int frame = 0; frame < 2; ++frame) {
            Nv12Image img = to_nv12(picture(c.w, c.h, frame), c.w, c.h);
            enc->submit_nv12(img.luma, img.chroma, std::uint64_t(frame));
            Bytes stream = avc420(c.regions, *enc->take_output(std::chrono::milliseconds(0)));
            surfaces.surface_command({1, gfx::CODEC_AVC420, false, Rect{}, stream});
            const Bytes h264(stream.begin() + 4 + 10 * std::ptrdiff_t(c.regions.size()), stream.end());
            info = SBufferInfo{};
            direct->DecodeFrame2(h264.data(), int(h264.size()), planes, &info);
            if (info.iBufferStatus != 1) direct->DecodeFrame2(nullptr, 0, planes, &info);
            ASSERT_EQ(info.iBufferStatus, 1);
            for (const Rect& r : c.regions)
                expect.blit_rgba(Rect::intersect(r, bounds), s.pixels, s.stride, r.left, r.top);
        }
        const int ys = info.UsrData.sSystemBuffer.iStride[0], uvs = info.UsrData.sSystemBuffer.iStride[1];
        std::size_t mismatched = 0;
        for (const Rect& r : c.regions)
            for (int y = r.top; y < std::min<int>(r.bottom, c.h); ++y)
                for (int x = r.left; x < std::min<int>(r.right, c.w); ++x) {
                    std::uint8_t px[4];
                    avc::yuv_to_rgba(planes[0][y * ys + x], planes[1][(y / 2) * uvs + x / 2],
                                     planes[2][(y / 2) * uvs + x / 2], px);
                    mismatched += std::memcmp(px, &s.pixels[std::size_t(y) * s.stride + std::size_t(x) * 4], 4) != 0;
                }
        EXPECT_EQ(mismatched, 0u);
        direct->Uninitialize();
        WelsDestroyDecoder(direct);
        EXPECT_EQ(s.nv12.luma, expect.luma);
        EXPECT_EQ(s.nv12.chroma, expect.chroma);
        // The pixels are the decoded picture, not the surface's white.
        EXPECT_NE(s.pixels[(std::size_t(10) * s.stride) + 40], 0xFF);
    }
}

// Whatever else writes to an AVC420 surface between two frames is painted
// over by the next frame's regions, even where the picture did not change.
TEST(Avc, writes_between_frames_are_painted_over) {
    constexpr int w = 320, h = 240;
    const Rect scribble{40, 30, 200, 130};
    const std::uint8_t red[4] = {255, 0, 0, 255};
    const std::vector<std::pair<const char*, std::function<void(GfxSurfaces&)>>> writes = {
        {"solid fill", [&](GfxSurfaces& g) { g.solid_fill(1, red, {scribble}); }},
        {"cache to surface",
         [&](GfxSurfaces& g) {
             g.create(2, w, h, 0x20);
             g.surface_to_cache(2, 5, scribble);
             g.cache_to_surface(5, 1, {{scribble.left, scribble.top}});
         }},
        {"uncompressed", [&](GfxSurfaces& g) {
             const Bytes raw(std::size_t(scribble.width()) * scribble.height() * 4, 0x40);
             g.surface_command({1, gfx::CODEC_UNCOMPRESSED, false, scribble, raw});
         }},
    };
    for (const auto& [name, write] : writes) {
        SCOPED_TRACE(name);
        auto enc = OutputEncoder::with_bitrate(w, h, 8000000);
        ISVCDecoder* direct = nullptr;
        ASSERT_EQ(WelsCreateDecoder(&direct), 0);
        SDecodingParam param{};
        direct->Initialize(&param);
        GfxSurfaces surfaces;
        surfaces.create(1, w, h, 0x20);
        const Nv12Image img = to_nv12(picture(w, h, 0), w, h);
        unsigned char* planes[3] = {};
        SBufferInfo info{};
        for (int frame = 0; frame < 2; ++frame) {
            if (frame == 1) write(surfaces);
            enc->submit_nv12(img.luma, img.chroma, std::uint64_t(frame));
            const Bytes h264 = *enc->take_output(std::chrono::milliseconds(0));
            surfaces.surface_command({1, gfx::CODEC_AVC420, false, Rect{}, avc420({Rect{0, 0, w, h}}, h264)});
            info = SBufferInfo{};
            direct->DecodeFrame2(h264.data(), int(h264.size()), planes, &info);
            if (info.iBufferStatus != 1) direct->DecodeFrame2(nullptr, 0, planes, &info);
            ASSERT_EQ(info.iBufferStatus, 1);
        }
        const Surface& s = surfaces.surfaces.at(1);
        const int ys = info.UsrData.sSystemBuffer.iStride[0], uvs = info.UsrData.sSystemBuffer.iStride[1];
        std::size_t wrong = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                std::uint8_t px[4];
                avc::yuv_to_rgba(planes[0][y * ys + x], planes[1][(y / 2) * uvs + x / 2], planes[2][(y / 2) * uvs + x / 2],
                                 px);
                wrong += std::memcmp(px, &s.pixels[std::size_t(y) * s.stride + std::size_t(x) * 4], 4) != 0;
            }
        EXPECT_EQ(wrong, 0u);
        Nv12Image expect{std::uint16_t(s.aligned_width), std::uint16_t(s.aligned_height)};
        expect.blit_rgba(Rect{0, 0, w, h}, s.pixels, s.stride, 0, 0);
        EXPECT_TRUE(s.nv12.luma == expect.luma);
        EXPECT_TRUE(s.nv12.chroma == expect.chroma);
        direct->Uninitialize();
        WelsDestroyDecoder(direct);
    }
}

TEST(Avc, undecodable_data_writes_nothing) {

    // Garbage H.264 and no regions: no picture, no error, nothing changes.
    AvcDecoder decoder;
    Bytes pixels(64 * 64 * 4, 7);
    Bytes garbage(4000);
    for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = std::uint8_t(i * 131 + 7);
    garbage[0] = garbage[1] = garbage[2] = 0;
    garbage[3] = 1;
    EXPECT_FALSE(decoder.blit(garbage, pixels.data(), 256, 64, 64, {Rect{0, 0, 64, 64}}));
    EXPECT_EQ(pixels, Bytes(64 * 64 * 4, 7));
    EXPECT_RDP_ERROR(decoder.blit(bytes({0, 1, 2}), pixels.data(), 256, 64, 64, {}), RdpError::Encoding,
                     "AVC420 bitstream is not Annex-B: length 3");
}

}  // namespace
}  // namespace velmora::rdp
