#include <gtest/gtest.h>

#include "protocol/rdp/codec/nsc.hpp"
#include "protocol/rdp/codec_encoders.hpp"
#include "protocol/rdp/rdp_test_util.hpp"

namespace velmora::rdp {
namespace codec_nsc_test {

using test::bytes;

std::uint8_t clamp(int v) { return std::uint8_t(std::clamp(v, 0, 255)); }

TEST(CodecNsc, raw_and_rle_planes_with_subsampling) {
    // Width 10 with subsampling: luma stride 16, chroma stride 8, 2 chroma rows for height 4.
    const std::size_t w = 10, h = 4, w8 = 16;
    Bytes luma(w8 * h), co(8 * 2), cg(8 * 2), alpha(w * h);
    for (std::size_t i = 0; i < luma.size(); ++i) luma[i] = std::uint8_t(100 + (i % 7 == 0 ? 20 : 0));
    for (std::size_t i = 0; i < co.size(); ++i) {
        co[i] = std::uint8_t(i < 6 ? 4 : 0xFC);  // +4 / -4 before the level 2 shift
        cg[i] = std::uint8_t(i % 3);
    }
    for (std::size_t i = 0; i < alpha.size(); ++i) alpha[i] = std::uint8_t(i < 30 ? 255 : i);
    Bytes want;
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) {
            const int Y = luma[y * w8 + x];
            const int c1 = std::int8_t(std::uint8_t(co[(y / 2) * 8 + x / 2] << 1));
            const int c2 = std::int8_t(std::uint8_t(cg[(y / 2) * 8 + x / 2] << 1));
            want.insert(want.end(), {clamp(Y + c1 - c2), clamp(Y + c2), clamp(Y - c1 - c2), alpha[y * w + x]});
        }
    Bytes raw = test::nsc_stream({luma, co, cg, alpha}, 2, true);
    Bytes rle = test::nsc_stream({test::nsc_rle(luma), test::nsc_rle(co), test::nsc_rle(cg), test::nsc_rle(alpha)}, 2, true);
    EXPECT_LT(rle.size(), raw.size());
    EXPECT_EQ(nsc::decode(raw, w, h), want);
    EXPECT_EQ(nsc::decode(rle, w, h), want);
    // Pixel (9, 3) takes chroma (4, 1): Co -4 -> -8 after the shift.
    const std::uint8_t* p = want.data() + (3 * w + 9) * 4;
    EXPECT_EQ(p[0], clamp(luma[3 * w8 + 9] - 8 - int(std::int8_t(cg[8 + 4] << 1))));
}

TEST(CodecNsc, plane_counts_and_level) {
    // 2x2, no subsampling, level 1: no shift. Alpha count 0 gives 255 everywhere.
    // The luma count of 6 exceeds the plane: 4 bytes copied, 2 skipped.
    Bytes data = bytes({6, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0,
                        10, 20, 30, 40, 0xEE, 0xEE, /*co*/ 1, 0x80, 0, 0, /*cg*/ 0, 0, 0, 0});
    EXPECT_EQ(nsc::decode(data, 2, 2), bytes({11, 10, 9, 255, 0, 20, 148, 255, 30, 30, 30, 255, 40, 40, 40, 255}));
    data[16] = 8;
    EXPECT_RDP_ERROR(nsc::decode(data, 2, 2), RdpError::Protocol, "NSCodec ColorLossLevel out of range: 8");
    data[16] = 0;
    EXPECT_RDP_ERROR(nsc::decode(data, 2, 2), RdpError::Protocol, "NSCodec ColorLossLevel out of range: 0");
}

TEST(CodecNsc, rle_literals_runs_and_bad_input) {
    // One 4x3 plane of 12 bytes in 11: a run of 4, three literals, then with
    // exactly 5 left 7 7 is still a literal, then 4 raw bytes.
    Bytes luma_rle = bytes({5, 5, 2, 6, 8, 9, 7, 7, 1, 2, 3});
    Bytes hdr = bytes({11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0});
    Bytes out = nsc::decode(test::concat(hdr, luma_rle), 4, 3);
    // Absent chroma planes are 0xFF (-1 each), so R = Y - 1 + 1 = Y.
    Bytes ys;
    for (std::size_t i = 0; i < 12; ++i) ys.push_back(out[i * 4]);
    EXPECT_EQ(ys, bytes({5, 5, 5, 5, 6, 8, 9, 7, 7, 1, 2, 3}));

    struct Case { Bytes plane; RdpError kind; const char* msg; };
    const Case cases[] = {
        // a run of 0xFFFFFFFF
        {bytes({9, 9, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4}), RdpError::Protocol,
         "NSCodec RLE run 4294967295 exceeds remaining 9"},
        {bytes({9, 9, 8, 1, 2, 3, 4, 5}), RdpError::Protocol, "NSCodec RLE run 10 exceeds remaining 9"},
        {bytes({9, 9}), RdpError::Underrun, "need 1 bytes, have 0"},
        {bytes({1, 2, 3, 4, 5, 6}), RdpError::Underrun, "need 4 bytes, have 1"},
    };
    for (const auto& c : cases) {
        Bytes h2 = hdr;
        h2[0] = std::uint8_t(std::min<std::size_t>(c.plane.size(), 8));  // below 9: RLE
        EXPECT_RDP_ERROR(nsc::decode(test::concat(h2, c.plane), 3, 3), c.kind, c.msg);
    }
    EXPECT_RDP_ERROR(nsc::decode(hdr, 0, 3), RdpError::Protocol, "NSCodec bitmap size is zero");
    EXPECT_RDP_ERROR(nsc::decode(bytes({1, 2, 3}), 3, 3), RdpError::Underrun, "need 4 bytes, have 3");
    EXPECT_RDP_ERROR(nsc::decode(bytes({1, 2}), 65535, 65535), RdpError::Protocol, "NSCodec bitmap too large: 65535x65535");
    // A plane count past the end of the data.
    Bytes h3 = hdr;
    h3[0] = 200;
    EXPECT_RDP_ERROR(nsc::decode(test::concat(h3, luma_rle), 3, 3), RdpError::Underrun, "need 200 bytes, have 11");
}

}  // namespace
}  // namespace velmora::rdp
