#include "protocol/rdp/codec/rfx_rlgr.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "protocol/rdp/core/error.hpp"

namespace velmora::rdp {
namespace rfx_rlgr {
namespace {

constexpr int KPMAX = 80;
constexpr int LSGR = 3;
constexpr int UP_GR = 4;
constexpr int DN_GR = 6;
constexpr int UQ_GR = 3;
constexpr int DQ_GR = 3;

class BitReader {
public:
    explicit BitReader(ByteView d) : d_(d.data()), bytes_(d.size()), nbits_(d.size() * 8) {}

    std::size_t remaining() const { return nbits_ - pos_; }
    void skip(std::size_t n) { pos_ += n; }

    // 32 bits from bit position p, zeros past the end.
    std::uint32_t window(std::size_t p) const {
        const std::size_t byte = p >> 3;
        if (byte + 8 <= bytes_) {
            std::uint64_t be;
            std::memcpy(&be, d_ + byte, 8);
            if constexpr (std::endian::native == std::endian::little) be = __builtin_bswap64(be);
            return std::uint32_t((be << (p & 7)) >> 32);
        }
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < 5; ++i) v = (v << 8) | (byte + i < bytes_ ? d_[byte + i] : 0);
        return std::uint32_t(v >> (8 - (p & 7)));
    }
    // n <= 32 and n <= remaining(), checked by the caller.
    std::uint32_t read(unsigned n) {
        if (n == 0) return 0;
        const std::uint32_t v = window(pos_) >> (32 - n);
        pos_ += n;
        return v;
    }
    // Counts bits equal to `ones` before the first other bit and moves past
    // them; false when that other bit is not inside the data.
    bool count_run(bool ones, std::size_t& count) {
        count = 0;
        while (pos_ < nbits_) {
            const std::size_t avail = std::min<std::size_t>(32, nbits_ - pos_);
            std::uint32_t w = window(pos_);
            if (ones) w = ~w;
            const std::size_t lz = std::size_t(std::countl_zero(w));
            if (lz < avail) {
                count += lz;
                pos_ += lz;
                return true;
            }
            count += avail;
            pos_ += avail;
        }
        return false;
    }

private:
    const std::uint8_t* d_;
    std::size_t bytes_;
    std::size_t nbits_;
    std::size_t pos_ = 0;
};

struct State {
    int k = 1, kp = 8, kr = 1, krp = 8;
};

// One Golomb-Rice code word; false when it is cut short.
bool golomb_rice(BitReader& in, State& s, std::uint32_t& m) {
    std::size_t vk = 0;
    if (!in.count_run(true, vk)) return false;
    in.skip(1);
    if (in.remaining() < std::size_t(s.kr)) return false;
    const std::uint32_t bits = in.read(unsigned(s.kr));
    m = std::uint32_t(((std::uint64_t(vk) << s.kr) | bits) & 0xFFFF);
    if (vk == 0) {
        s.krp = std::max(s.krp - 2, 0);
    } else if (vk > 1) {
        s.krp = int(std::min<std::size_t>(std::size_t(s.krp) + vk, KPMAX));
    }
    s.kr = s.krp >> LSGR;
    return true;
}

std::int16_t mapped(std::uint32_t v) {
    return std::int16_t(std::uint16_t((v & 1) ? std::uint32_t(-std::int64_t((std::uint64_t(v) + 1) >> 1))
                                              : v >> 1));
}

}  // namespace

void decode(bool rlgr3, ByteView data, std::span<std::int16_t> output) {
    if (data.empty() || output.empty()) fail(RdpError::Underrun, "RLGR input or output is empty");
    BitReader in(data);
    State s;
    std::size_t out = 0;
    const std::size_t n = output.size();
    while (in.remaining() > 0 && out < n) {
        if (s.k > 0) {
            std::size_t z = 0;
            if (!in.count_run(false, z)) break;
            std::uint64_t run = 0;
            for (std::size_t i = 0; i < z; ++i) {
                run += std::uint64_t(1) << s.k;
                s.kp = std::min(s.kp + UP_GR, KPMAX);
                s.k = s.kp >> LSGR;
            }
            in.skip(1);
            if (in.remaining() < std::size_t(s.k)) break;
            run += in.read(unsigned(s.k));
            if (in.remaining() == 0) break;
            const bool negative = in.read(1);
            std::uint32_t m = 0;
            if (!golomb_rice(in, s, m)) break;
            const std::size_t zeros = std::size_t(std::min<std::uint64_t>(run, n - out));
            std::fill_n(output.begin() + std::ptrdiff_t(out), zeros, std::int16_t(0));
            out += zeros;
            if (out < n) output[out++] = std::int16_t(std::uint16_t(negative ? ~m : m + 1));
            s.kp = std::max(s.kp - DN_GR, 0);
            s.k = s.kp >> LSGR;
        } else {
            std::uint32_t m = 0;
            if (!golomb_rice(in, s, m)) break;
            if (!rlgr3) {
                if (m == 0) {
                    output[out++] = 0;
                    s.kp = std::min(s.kp + UQ_GR, KPMAX);
                } else {
                    output[out++] = mapped(m);
                    s.kp = std::max(s.kp - DQ_GR, 0);
                }
                s.k = s.kp >> LSGR;
                continue;
            }
            std::uint32_t v1 = 0, v2 = 0;
            if (m == 0) {
                s.kp = std::min(s.kp + 2 * UQ_GR, KPMAX);
                s.k = s.kp >> LSGR;
            } else {
                const unsigned bits = unsigned(std::bit_width(m));
                if (in.remaining() < bits) break;
                v1 = in.read(bits);
                v2 = m - v1;
                if (v1 != 0 && v2 != 0) {
                    s.kp = std::max(s.kp - 2 * DQ_GR, 0);
                    s.k = s.kp >> LSGR;
                }
            }
            output[out++] = mapped(v1);
            if (out < n) output[out++] = mapped(v2);
        }
    }
    std::fill(output.begin() + std::ptrdiff_t(out), output.end(), std::int16_t(0));
}

}  // namespace rfx_rlgr

namespace rfx_quantization {

void decode(std::span<std::int16_t, 4096> coefficients, std::span<const std::uint32_t, 10> factors) {
    for (std::size_t i = 0; i < 10; ++i)
        if (factors[i] == 0) fail(RdpError::Protocol, "RemoteFX quantization factor is zero: index={}", i);
    struct Band { std::size_t first, count, factor; };
    static constexpr Band bands[10] = {{0, 1024, 8},    {1024, 1024, 7}, {2048, 1024, 9}, {3072, 256, 5},
                                       {3328, 256, 4},  {3584, 256, 6},  {3840, 64, 2},   {3904, 64, 1},
                                       {3968, 64, 3},   {4032, 64, 0}};
    for (const Band& b : bands) {
        const std::uint32_t q = factors[b.factor];
        if (q == 1) continue;
        if (q - 1 > 15) fail(RdpError::Protocol, "RemoteFX quantization factor out of range: {}", q);
        const unsigned shift = q - 1;
        std::int16_t* c = coefficients.data() + b.first;
        for (std::size_t i = 0; i < b.count; ++i) c[i] = std::int16_t(std::uint16_t(std::uint16_t(c[i]) << shift));
    }
}

}  // namespace rfx_quantization
}  // namespace velmora::rdp
