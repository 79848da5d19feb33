/*
 * Checks the JPEG and PNG code against the platform libraries: TurboJPEG makes the pictures to
 * decode, and libpng reads back what the PNG encoder wrote. JPEG decoding returns RGBA with the
 * bottom row first, while the encoders take the top row first, so a round trip has to flip rows.
 * JPEG colours are compared within a tolerance and PNG bytes exactly. Wrong sizes, grey pictures
 * and damaged data must end in an error.
 */
#include <gtest/gtest.h>

#include <png.h>
#include <turbojpeg.h>

#include "protocol/rdp/codec/image.hpp"
#include "protocol/rdp/rdp_test_util.hpp"

namespace velmora::rdp {
namespace codec_image_test {

// A JPEG made by the platform encoder from RGB rows, top first.
Bytes make_jpeg(const Bytes& rgb, int w, int h, int subsamp, int quality = 100) {
    // buf starts null so that the library allocates it; the bytes are copied out before tjFree
    // releases them.
    tjhandle tj = tjInitCompress();
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    EXPECT_EQ(tjCompress2(tj, rgb.data(), w, w * 3, h, TJPF_RGB, &buf, &size, subsamp, quality, 0), 0);
    Bytes out(buf, buf + size);
    tjFree(buf);
    tjDestroy(tj);
    return out;
}

Bytes flat_rgb(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    Bytes out;
    for (int i = 0; i < w * h; ++i) out.insert(out.end(), {r, g, b});
    return out;
}

TEST(CodecJpeg, decodes_bottom_row_first) {
    // The output starts with the bottom row, so its pixels 0 and 1 are blue. The tolerance of 8
    // below allows for JPEG loss, but alpha must be exact.
    Bytes rgb = test::bytes({255, 0, 0, 255, 0, 0, 0, 0, 255, 0, 0, 255});  // red over blue
    Bytes out = jpeg::decode(make_jpeg(rgb, 2, 2, TJSAMP_444), 2, 2);
    ASSERT_EQ(out.size(), 16u);
    for (int i = 0; i < 4; ++i) {
        const std::uint8_t* p = out.data() + 4 * i;
        const bool blue = i < 2;
        EXPECT_NEAR(p[0], blue ? 0 : 255, 8) << i;
        EXPECT_NEAR(p[2], blue ? 255 : 0, 8) << i;
        EXPECT_EQ(p[3], 255);
    }
}

TEST(CodecJpeg, refuses_wrong_size_grey_and_garbage) {
    Bytes j16 = make_jpeg(flat_rgb(16, 16, 10, 20, 30), 16, 16, TJSAMP_420);
    EXPECT_RDP_ERROR(jpeg::decode(j16, 16, 8), RdpError::Protocol, "JPEG size mismatch: 16x16 vs 16x8");
    EXPECT_RDP_ERROR(jpeg::decode(make_jpeg(flat_rgb(8, 8, 1, 2, 3), 8, 8, TJSAMP_GRAY), 8, 8), RdpError::Protocol,
                     "JPEG is not 24bpp: Gray");
    EXPECT_RDP_ERROR(jpeg::decode(j16, 0, 8), RdpError::Protocol, "JPEG bitmap size is zero: 0x8");
    EXPECT_RDP_ERROR(jpeg::decode(j16, 65535, 65535), RdpError::Protocol, "JPEG bitmap too large: 65535x65535");

    // A 64x64 picture whose frame header claims 65500x65500: refused from the header.
    Bytes j64 = make_jpeg(flat_rgb(64, 64, 9, 9, 9), 64, 64, TJSAMP_420);
    // Finds the baseline frame header marker FF C0. Two length bytes and one precision byte follow
    // it, so height is at i + 5 and width at i + 7, high byte first; 0xFFDC is 65500.
    for (std::size_t i = 0; i + 8 < j64.size(); ++i)
        if (j64[i] == 0xFF && j64[i + 1] == 0xC0) {
            j64[i + 5] = 0xFF; j64[i + 6] = 0xDC; j64[i + 7] = 0xFF; j64[i + 8] = 0xDC;
            break;
        }
    EXPECT_RDP_ERROR(jpeg::decode(j64, 64, 64), RdpError::Protocol, "JPEG size mismatch: 65500x65500 vs 64x64");

    auto caught = test::catch_rdp([&] { jpeg::decode(test::bytes({1, 2, 3, 4}), 4, 4); });
    EXPECT_TRUE(caught.thrown);
    // Only the start of the message is compared: rfind with position 0 can match nowhere else.
    EXPECT_EQ(caught.message.rfind("JPEG decode failed: ", 0), 0u) << caught.message;
    Bytes cut(j16.begin(), j16.begin() + std::ptrdiff_t(j16.size() / 2));
    caught = test::catch_rdp([&] { jpeg::decode(cut, 16, 16); });
    EXPECT_TRUE(caught.thrown);
    EXPECT_EQ(caught.message.rfind("JPEG decode failed: ", 0), 0u) << caught.message;
}

TEST(CodecJpeg, encode_round_trips_within_loss) {
    Bytes rgba;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 48; ++x) rgba.insert(rgba.end(), {std::uint8_t(x * 5), std::uint8_t(y * 7), 100, 255});
    Bytes j = jpeg::encode(rgba, 48, 32, 95);
    Bytes back = jpeg::decode(j, 48, 32);  // bottom row first
    int worst = 0;
    // Source row y is decoded row 31 - y, and x runs over the bytes of all four channels, alpha
    // included.
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 48 * 4; ++x)
            worst = std::max(worst, std::abs(int(back[std::size_t((31 - y) * 48 * 4 + x)]) - int(rgba[std::size_t(y * 48 * 4 + x)])));
    EXPECT_LE(worst, 12);
    EXPECT_RDP_ERROR(jpeg::encode(Bytes(399), 10, 10, 80), RdpError::Protocol,
                     "JPEG encoder pixel length mismatch: need 400 have 399");
    EXPECT_RDP_ERROR(jpeg::encode(Bytes(), 0, 10, 80), RdpError::Protocol, "JPEG encode size is zero: 0x10");
}

TEST(CodecPng, encodes_lossless_rgba) {
    Bytes rgba;
    // Alpha varies from pixel to pixel, so an encoder that dropped it or multiplied it into the
    // colours would fail the comparison.
    for (int i = 0; i < 13 * 7; ++i) rgba.insert(rgba.end(), {std::uint8_t(i), std::uint8_t(i * 3), std::uint8_t(255 - i), std::uint8_t(i * 2)});
    for (auto c : {png::Compression::Default, png::Compression::Fast}) {
        Bytes p = png::encode_with(rgba, 13, 7, c);
        png_image img{};
        img.version = PNG_IMAGE_VERSION;
        ASSERT_TRUE(png_image_begin_read_from_memory(&img, p.data(), p.size()));
        EXPECT_EQ(img.width, 13u);
        EXPECT_EQ(img.height, 7u);
        // The format must be set before PNG_IMAGE_SIZE, which computes the buffer size from it.
        img.format = PNG_FORMAT_RGBA;
        Bytes back(PNG_IMAGE_SIZE(img));
        ASSERT_TRUE(png_image_finish_read(&img, nullptr, back.data(), 0, nullptr));
        EXPECT_EQ(back, rgba);
    }
    EXPECT_RDP_ERROR(png::encode_with(Bytes(399), 10, 10, png::Compression::Fast), RdpError::Protocol,
                     "PNG encoder pixel length mismatch: need 400 have 399");
    EXPECT_RDP_ERROR(png::encode_with(Bytes(), 10, 0, png::Compression::Fast), RdpError::Protocol,
                     "PNG encode size is zero: 10x0");
}

}  // namespace
}  // namespace velmora::rdp
