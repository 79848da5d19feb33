#include <gtest/gtest.h>

#include <random>

#include "protocol/rdp/codec/rfx_rlgr.hpp"
#include "protocol/rdp/codec_encoders.hpp"
#include "protocol/rdp/rdp_test_util.hpp"

namespace velmora::rdp {
namespace codec_rlgr_test {

using test::bytes;

std::vector<std::int16_t> decode(bool rlgr3, const Bytes& data, std::size_t n = 8) {
    std::vector<std::int16_t> out(n, 0x5555);
    rfx_rlgr::decode(rlgr3, data, out);
    return out;
}

TEST(CodecRlgr, documented_bit_patterns) {
    using V = std::vector<std::int16_t>;
    EXPECT_EQ(decode(false, bytes({0x8E}), 4), (V{2, 1, 0, 0}));
    EXPECT_EQ(decode(true, bytes({0x8E}), 4), (V{2, 0, 0, 0}));
    EXPECT_EQ(decode(false, bytes({0xFF}), 4), (V{0, 0, 0, 0}));    // run value cut short
    EXPECT_EQ(decode(false, bytes({0, 0, 0}), 4), (V{0, 0, 0, 0}));  // no terminating 1
    // RLGR1 0x8E into one slot: the second value has no room.
    EXPECT_EQ(decode(false, bytes({0x8E}), 1), (V{2}));
    EXPECT_RDP_ERROR(decode(false, {}, 4), RdpError::Underrun, "RLGR input or output is empty");
    EXPECT_RDP_ERROR(decode(false, bytes({1}), 0), RdpError::Underrun, "RLGR input or output is empty");
}

TEST(CodecRlgr, encoder_round_trip_both_modes) {
    std::mt19937 rng(7);
    // Wavelet-like: mostly zeros in the high bands, larger values at the end.
    std::vector<std::int16_t> coeffs(4096);
    for (std::size_t i = 0; i < coeffs.size(); ++i) {
        const int spread = i < 3072 ? 3 : i < 3840 ? 20 : 300;
        coeffs[i] = rng() % 4 == 0 ? std::int16_t(int(rng() % (2 * spread + 1)) - spread) : 0;
    }
    coeffs[4095] = -1500;
    for (bool rlgr3 : {false, true}) {
        Bytes data = test::rlgr_encode(rlgr3, coeffs);
        EXPECT_LT(data.size(), 4096u);
        std::vector<std::int16_t> out(4096);
        rfx_rlgr::decode(rlgr3, data, out);
        EXPECT_EQ(out, coeffs) << (rlgr3 ? "RLGR3" : "RLGR1");
        // Cut short: the values before the cut stand, the rest are zero.
        Bytes half(data.begin(), data.begin() + std::ptrdiff_t(data.size() / 2));
        rfx_rlgr::decode(rlgr3, half, out);
        std::size_t same = 0;
        while (same < out.size() && out[same] == coeffs[same]) ++same;
        EXPECT_GT(same, 100u);
        for (std::size_t i = same; i < out.size(); ++i)
            if (out[i] != 0 && out[i] != coeffs[i]) ADD_FAILURE() << "garbage at " << i;
    }
    // A run longer than the output is cut at its end; the value after it is dropped.
    std::vector<std::int16_t> long_run(100, 0);
    long_run.push_back(9);
    Bytes data = test::rlgr_encode(false, long_run);
    std::vector<std::int16_t> small(50, 7);
    rfx_rlgr::decode(false, data, small);
    EXPECT_EQ(small, std::vector<std::int16_t>(50, 0));
}

TEST(CodecRlgr, zero_runs_of_any_length_put_the_next_value_in_place) {
    // Long runs take the adaptive run size up to its cap and past it; a dense
    // start first brings it down to nothing.
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n < 80; ++n) lengths.push_back(n);
    for (std::size_t n : {127u, 128u, 129u, 500u, 1023u, 1024u, 1025u, 2047u, 3000u, 4000u}) lengths.push_back(n);
    for (bool dense_start : {false, true})
        for (std::size_t n : lengths) {
            std::vector<std::int16_t> coeffs;
            if (dense_start)
                for (int i = 0; i < 24; ++i) coeffs.push_back(std::int16_t(i % 2 ? -i : i));
            coeffs.resize(coeffs.size() + n, 0);
            for (std::int16_t v : {5, 0, 0, 0, -2}) coeffs.push_back(v);
            for (bool rlgr3 : {false, true}) {
                std::vector<std::int16_t> out(coeffs.size(), 0x5555);
                rfx_rlgr::decode(rlgr3, test::rlgr_encode(rlgr3, coeffs), out);
                EXPECT_EQ(out, coeffs) << n << (dense_start ? " after dense values" : "") << (rlgr3 ? " RLGR3" : " RLGR1");
            }
        }
}

TEST(CodecQuant, scaling_by_sub_band) {
    std::vector<std::int16_t> c(4096, 3);
    c[2048] = 1024;  // HH1
    std::uint32_t f[10] = {1, 2, 3, 4, 5, 6, 16, 6, 1, 8};  // LL3 .. HH1
    rfx_quantization::decode(std::span<std::int16_t, 4096>(c.data(), 4096), f);
    EXPECT_EQ(c[0], 3);            // HL1, factor 1: unchanged
    EXPECT_EQ(c[1024], 96);        // LH1, factor 6
    EXPECT_EQ(c[2048], 0);         // 1024 << 7 keeps its low 16 bits
    EXPECT_EQ(c[2049], 3 << 7);    // HH1, factor 8
    EXPECT_EQ(c[3584], std::int16_t(std::uint16_t(3u << 15)));  // HH2, factor 16
    EXPECT_EQ(c[4032], 3);         // LL3, factor 1

    std::vector<std::int16_t> d(4096, 1);
    std::uint32_t zero[10] = {5, 5, 5, 5, 5, 5, 5, 5, 5, 0};
    EXPECT_RDP_ERROR(rfx_quantization::decode(std::span<std::int16_t, 4096>(d.data(), 4096), zero), RdpError::Protocol,
                     "RemoteFX quantization factor is zero: index=9");
    EXPECT_EQ(d, std::vector<std::int16_t>(4096, 1));  // untouched
    std::uint32_t big[10] = {2, 2, 2, 2, 2, 2, 2, 2, 2, 17};
    EXPECT_RDP_ERROR(rfx_quantization::decode(std::span<std::int16_t, 4096>(d.data(), 4096), big), RdpError::Protocol,
                     "RemoteFX quantization factor out of range: 17");
    EXPECT_EQ(d[0], 2);     // HL1 scaled
    EXPECT_EQ(d[1024], 2);  // LH1 scaled
    EXPECT_EQ(d[2048], 1);  // HH1 failed
    EXPECT_EQ(d[3072], 1);  // later bands untouched
}

}  // namespace
}  // namespace velmora::rdp
