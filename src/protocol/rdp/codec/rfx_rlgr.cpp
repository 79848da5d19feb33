#include "protocol/rdp/codec/rfx_rlgr.hpp"

#include <algorithm>
#include <array>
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
    BitReader(ByteView d, std::size_t pos) : d_(d.data()), bytes_(d.size()), nbits_(d.size() * 8), pos_(pos) {}

    static constexpr bool spent() { return false; }
    std::size_t position() const { return pos_; }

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
    std::size_t pos_;
};

struct State {
    int k = 1, kp = 8, kr = 1, krp = 8;
};

// The 57 or more bits at a position well inside the data, as one word:
// consumers of a whole iteration read from it without bounds checks. A read
// beyond those bits marks the word spent, and the iteration is then redone
// through BitReader from where it began.
class WordReader {
public:
    static constexpr unsigned kBits = 57;

    WordReader(std::uint64_t word, std::size_t remaining) : w_(word), remaining_(remaining) {}

    bool spent() const { return used_ > kBits; }
    std::size_t used() const { return used_; }
    std::size_t remaining() const { return remaining_ - used_; }
    void skip(std::size_t n) { used_ += unsigned(n); }
    std::uint32_t read(unsigned n) {
        // Two shifts, so that n == 0 reads 0 without a shift by 64.
        const std::uint32_t v = std::uint32_t(((w_ << (used_ & 63)) >> 1) >> (63 - n));
        used_ += n;
        return v;
    }
    bool count_run(bool ones, std::size_t& count) {
        std::uint64_t w = w_ << (used_ & 63);
        if (ones) w = ~w;
        count = w ? std::size_t(std::countl_zero(w)) : 64;
        used_ += unsigned(count);
        return true;  // a run reaching past the word leaves it spent
    }

private:
    std::uint64_t w_;
    std::size_t remaining_;
    unsigned used_ = 0;
};

// One Golomb-Rice code word; false when it is cut short.
template <class Reader>
inline bool golomb_rice(Reader& in, State& s, std::uint32_t& m) {
    std::size_t vk = 0;
    if (!in.count_run(true, vk)) return false;
    in.skip(1);
    if (in.remaining() < std::size_t(s.kr)) return false;
    const std::uint32_t bits = in.read(unsigned(s.kr));
    m = std::uint32_t(((std::uint64_t(vk) << s.kr) | bits) & 0xFFFF);
    // Selects rather than branches: vk follows the data and predicts badly.
    const int down = std::max(s.krp - 2, 0);
    const int up = int(std::min<std::size_t>(std::size_t(s.krp) + vk, KPMAX));
    s.krp = vk == 0 ? down : vk > 1 ? up : s.krp;
    s.kr = s.krp >> LSGR;
    return true;
}

// The zeros of z whole run chunks: the sum over i < z of
// 2^(min(kp + UP_GR * i, KPMAX) >> LSGR), kp moved on past them. Below the
// cap the exponent is (kp / 4 + i) / 2, so the sum is a difference of two
// entries of kChunkSums[n] = sum over j < n of 2^(j / 2); each chunk at the
// cap is 2^10.
constexpr std::size_t kSumLength = (KPMAX >> 2) + (KPMAX / UP_GR + 1) + 1;
constexpr auto kChunkSums = [] {
    std::array<std::uint32_t, kSumLength> f{};
    for (std::size_t n = 1; n < kSumLength; ++n) f[n] = f[n - 1] + (std::uint32_t(1) << ((n - 1) >> 1));
    return f;
}();

inline std::uint64_t run_chunks(std::size_t z, int& kp) {
    const std::size_t a = std::size_t(kp) >> 2;
    const std::size_t uncapped = std::min(z, std::size_t(KPMAX - kp) / UP_GR + 1);
    const std::uint64_t run =
        kChunkSums[a + uncapped] - kChunkSums[a] + (std::uint64_t(z - uncapped) << (KPMAX >> LSGR));
    kp = int(std::min<std::uint64_t>(std::uint64_t(kp) + std::uint64_t(UP_GR) * z, KPMAX));
    return run;
}

std::int16_t mapped(std::uint32_t v) {
    return std::int16_t(std::uint16_t((v & 1) ? std::uint32_t(-std::int64_t((std::uint64_t(v) + 1) >> 1))
                                              : v >> 1));
}

// One iteration of the decoding loop: a run and the value after it, or one
// or two values. `output` starts zeroed, so runs of zeros are skipped over.
// Nothing is written before every bit of the iteration is read, so a spent
// WordReader leaves no trace. Returns false where decoding stops.
template <class Reader>
inline bool step(Reader& in, State& s, bool rlgr3, std::int16_t* output, std::size_t& out, std::size_t n) {
    if (s.k > 0) {
        std::size_t z = 0;
        if (!in.count_run(false, z)) return false;
        std::uint64_t run = run_chunks(z, s.kp);
        s.k = s.kp >> LSGR;
        in.skip(1);
        if (in.remaining() < std::size_t(s.k)) return false;
        run += in.read(unsigned(s.k));
        if (in.remaining() == 0) return false;
        const bool negative = in.read(1);
        std::uint32_t m = 0;
        if (!golomb_rice(in, s, m)) return false;
        if (in.spent()) return true;
        out += std::size_t(std::min<std::uint64_t>(run, n - out));
        if (out < n) output[out++] = std::int16_t(std::uint16_t(negative ? ~m : m + 1));
        s.kp = std::max(s.kp - DN_GR, 0);
        s.k = s.kp >> LSGR;
        return true;
    }
    std::uint32_t m = 0;
    if (!golomb_rice(in, s, m)) return false;
    if (!rlgr3) {
        if (in.spent()) return true;
        output[out++] = mapped(m);  // 0 for m == 0
        s.kp = m == 0 ? std::min(s.kp + UQ_GR, KPMAX) : std::max(s.kp - DQ_GR, 0);
        s.k = s.kp >> LSGR;
        return true;
    }
    // m == 0 reads no bits and gives two zeros.
    const unsigned bits = unsigned(std::bit_width(m));
    if (in.remaining() < bits) return false;
    const std::uint32_t v1 = in.read(bits), v2 = m - v1;
    const int up = std::min(s.kp + 2 * UQ_GR, KPMAX), down = std::max(s.kp - 2 * DQ_GR, 0);
    s.kp = m == 0 ? up : v1 != 0 && v2 != 0 ? down : s.kp;
    s.k = s.kp >> LSGR;
    if (in.spent()) return true;
    output[out++] = mapped(v1);
    if (out < n) output[out++] = mapped(v2);
    return true;
}

}  // namespace

void decode(bool rlgr3, ByteView data, std::span<std::int16_t> output) {
    if (data.empty() || output.empty()) fail(RdpError::Underrun, "RLGR input or output is empty");
    const std::uint8_t* const d = data.data();
    const std::size_t bytes = data.size(), nbits = bytes * 8;
    const std::size_t n = output.size();
    std::fill(output.begin(), output.end(), std::int16_t(0));
    State s;
    std::size_t pos = 0, out = 0;
    while (pos < nbits && out < n) {
        const std::size_t byte = pos >> 3;
        if (byte + 8 <= bytes) {
            std::uint64_t be;
            std::memcpy(&be, d + byte, 8);
            if constexpr (std::endian::native == std::endian::little) be = __builtin_bswap64(be);
            WordReader w(be << (pos & 7), nbits - pos);
            State next = s;
            std::size_t o = out;
            const bool go = step(w, next, rlgr3, output.data(), o, n);
            if (!w.spent()) {
                if (!go) break;
                s = next;
                out = o;
                pos += w.used();
                continue;
            }
        }
        BitReader in(data, pos);
        const bool go = step(in, s, rlgr3, output.data(), out, n);
        pos = in.position();
        if (!go) break;
    }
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
