#include "protocol/rdp/codec/bulk.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <iterator>

#include "protocol/rdp/codec/bitstream.hpp"
#include "protocol/rdp/codec/ncrush_tables.hpp"

namespace velmora::rdp {

namespace {

// Copies n bytes from src upwards to dst upwards with the result of a
// byte-by-byte copy: where the ranges overlap forwards the last dst - src
// bytes repeat (LZ77), done here in doubling block copies.
void lz_copy(std::uint8_t* base, std::size_t dst, std::size_t src, std::size_t n) {
    if (!(src < dst && src + n > dst)) {
        std::memmove(base + dst, base + src, n);
        return;
    }
    std::size_t period = dst - src;
    if (period == 1) {
        std::memset(base + dst, base[src], n);
        return;
    }
    std::memcpy(base + dst, base + src, period);
    for (std::size_t done = period; done < n;) {
        std::size_t k = std::min(done, n - done);
        std::memcpy(base + dst + done, base + dst, k);
        done += k;
    }
}

}  // namespace

namespace mppc {

BulkOutput decompress(MppcContext& ctx, ByteView in, std::uint8_t flags, bool rdp5) {
    ctx.rdp5 = rdp5;
    ctx.history_size = rdp5 ? 65536 : 8192;
    if (flags & PACKET_AT_FRONT) ctx.history_offset = 0;
    if (flags & PACKET_FLUSHED) {
        ctx.history_offset = 0;
        std::fill(ctx.history.begin(), ctx.history.end(), 0);
    }
    if (!(flags & PACKET_COMPRESSED)) return BulkOutput::borrowed(in);

    const std::size_t size = ctx.history_size;
    const unsigned max_ones = rdp5 ? 14 : 11;
    std::uint8_t* h = ctx.history.data();
    std::size_t start = ctx.history_offset;
    BitStream bs(in);
    while (bs.unread() >= 8) {
        std::size_t off = ctx.history_offset;
        if (off >= size) fail(RdpError::Protocol, "mppc history buffer out of bounds: {} >= {}", off, size);
        std::uint32_t p = bs.peek32();
        if (!(p & 0x80000000u)) {  // 0xxxxxxx
            h[off] = std::uint8_t(p >> 24);
            bs.skip(8);
            ctx.history_offset = off + 1;
            continue;
        }
        if (!(p & 0x40000000u)) {  // 10xxxxxxx
            h[off] = std::uint8_t(0x80 | ((p >> 23) & 0x7F));
            bs.skip(9);
            ctx.history_offset = off + 1;
            continue;
        }
        std::uint32_t copy;
        if (rdp5) {
            if ((p >> 27) == 0x1F) {
                bs.skip(5);
                copy = bs.read(6);
            } else if ((p >> 27) == 0x1E) {
                bs.skip(5);
                copy = bs.read(8) + 64;
            } else if ((p >> 28) == 0xE) {
                bs.skip(4);
                copy = bs.read(11) + 320;
            } else {
                bs.skip(3);
                copy = bs.read(16) + 2368;
            }
        } else {
            if ((p >> 28) == 0xF) {
                bs.skip(4);
                copy = bs.read(6);
            } else if ((p >> 28) == 0xE) {
                bs.skip(4);
                copy = bs.read(8) + 64;
            } else {
                bs.skip(3);
                copy = bs.read(13) + 320;
            }
        }
        std::size_t length;
        std::uint32_t ones = bs.leading(true);
        if (ones == 0) {
            bs.skip(1);
            length = 3;
        } else {
            if (ones > max_ones) fail(RdpError::Protocol, "mppc invalid LengthOfMatch encoding");
            bs.skip(ones + 1);
            length = (std::size_t(1) << (ones + 1)) + bs.read(ones + 1);
        }
        if (off + length > size)
            fail(RdpError::Protocol, "mppc match write out of bounds: {}+{} > {}", off, length, size);
        std::size_t src = (off - copy) & (size - 1);
        if (src + length > size)
            fail(RdpError::Protocol, "mppc match read out of bounds: distance {} length {}", copy, length);
        lz_copy(h, off, src, length);
        ctx.history_offset = off + length;
    }
    return BulkOutput::owned(Bytes(h + start, h + ctx.history_offset));
}

}  // namespace mppc

namespace xcrush {

namespace {
constexpr std::size_t kLimit = 1999999;  // the last byte of the level-1 history is never used
}

BulkOutput decompress(XcrushContext& ctx, ByteView in, std::uint8_t flags) {
    if (in.size() < 2) fail(RdpError::Underrun, "xcrush packet too short: {}", in.size());
    std::uint8_t l1 = in[0], l2 = in[1];
    ByteView payload = in.subspan(2);
    if (ctx.history.empty())
        ctx.history.assign(XcrushContext::kHistory, 0);
    else if (flags & PACKET_FLUSHED)
        std::fill(ctx.history.begin(), ctx.history.end(), 0);
    if (flags & PACKET_FLUSHED) ctx.history_offset = 0;
    BulkOutput inner = BulkOutput::borrowed(payload);
    if (l2 & PACKET_COMPRESSED) inner = mppc::decompress(ctx.mppc, payload, l2, true);
    ByteView data = inner.view();
    if (data.empty()) fail(RdpError::Underrun, "xcrush level-1 data is empty");
    if (l1 & 0x04) ctx.history_offset = 0;
    std::uint8_t* h = ctx.history.data();
    const std::size_t start = ctx.history_offset;
    auto literal = [&](ByteView bytes, const char* what) {
        std::size_t off = ctx.history_offset;
        if (off + bytes.size() > kLimit)
            fail(RdpError::Protocol, "xcrush {} out of bounds: offset={} length={}", what, off, bytes.size());
        std::memcpy(h + off, bytes.data(), bytes.size());
        ctx.history_offset = off + bytes.size();
    };
    if (l1 & 0x02) {
        literal(data, "trailing literal");
    } else {
        if (!(l1 & 0x01)) fail(RdpError::Protocol, "xcrush unexpected level-1 compression flags: 0x{:02x}", l1);
        if (data.size() == 1) fail(RdpError::Underrun, "xcrush match count field underrun: {}", data.size());
        std::size_t count = std::size_t(data[0]) | (std::size_t(data[1]) << 8);
        if (data.size() < 2 + 8 * count)
            fail(RdpError::Underrun, "xcrush match details underrun: need {} have {}", 2 + 8 * count, data.size());
        ReadCursor matches(data.subspan(2, 8 * count));
        ByteView literals = data.subspan(2 + 8 * count);
        std::size_t lit_pos = 0, out_pos = 0;
        for (std::size_t i = 0; i < count; ++i) {
            std::size_t mlen = matches.read_u16_le();
            std::size_t mout = matches.read_u16_le();
            std::size_t mhist = matches.read_u32_le();
            if (mout < out_pos)
                fail(RdpError::Protocol, "xcrush match output offset moved backwards: {} < {}", mout, out_pos);
            if (mhist > XcrushContext::kHistory)
                fail(RdpError::Protocol, "xcrush match out of bounds: length={} history={}", mlen, mhist);
            std::size_t run = mout - out_pos;
            if (ctx.history_offset + run > kLimit || literals.size() - lit_pos < run)
                fail(RdpError::Protocol, "xcrush literal out of bounds: offset={} length={}", ctx.history_offset, run);
            std::memcpy(h + ctx.history_offset, literals.data() + lit_pos, run);
            ctx.history_offset += run;
            lit_pos += run;
            std::size_t off = ctx.history_offset;
            if (off + mlen > kLimit || mhist + mlen > kLimit)
                fail(RdpError::Protocol, "xcrush match copy out of bounds: offset={} history={} length={}", off, mhist,
                     mlen);
            lz_copy(h, off, mhist, mlen);
            ctx.history_offset = off + mlen;
            out_pos = mout + mlen;
        }
        literal(literals.subspan(lit_pos), "trailing literal");
    }
    return BulkOutput::owned(Bytes(h + start, h + ctx.history_offset));
}

}  // namespace xcrush

namespace ncrush {

namespace {

constexpr std::size_t kHistory = 65536;
constexpr std::size_t kHalf = 32768;
constexpr std::size_t kLastWritable = 65534;  // position 65,535 is never written
// Longer matches go to block copies that double over their own output.
constexpr std::size_t kShortMatch = 16;

// A lookup table over every Bits-bit pattern: the symbol whose code equals the
// pattern's low bits (bits 0-11) and that code's length (bits 12-15). Codes that
// overlap or leave a pattern unnamed stop the build.
template <unsigned Bits, std::size_t N>
constexpr std::array<std::uint16_t, std::size_t(1) << Bits> lookup(const std::uint16_t (&lengths)[N],
                                                                  const std::uint16_t (&codes)[N]) {
    std::array<std::uint16_t, std::size_t(1) << Bits> t{};
    for (std::size_t s = 0; s < N; ++s) {
        unsigned len = lengths[s];
        if (len == 0 || len > Bits || (codes[s] >> len) != 0) throw "code longer than the table";
        for (std::size_t high = 0; high < (std::size_t(1) << (Bits - len)); ++high) {
            std::size_t i = codes[s] | (high << len);
            if (t[i] != 0) throw "codes overlap";
            t[i] = std::uint16_t(s | (len << 12));
        }
    }
    for (auto e : t)
        if (e == 0) throw "codes leave a pattern unnamed";
    return t;
}

constexpr auto kLec = lookup<13>(tables::lec_lengths, tables::lec_codes);
constexpr auto kLom = lookup<9>(tables::lom_lengths, tables::lom_codes);
static_assert(std::size(tables::lec_lengths) == 294 && std::size(tables::lom_lengths) == 32);
static_assert(std::size(tables::copy_offset_base) == 32 && std::size(tables::copy_offset_bits) == 32);
static_assert(std::size(tables::lom_base) == 30 && std::size(tables::lom_bits) == 30);
// The rows that fix the orientation: a code's first bit is its lowest.
static_assert(kLec[0] == (267 | 5 << 12) && kLec[4] == (0 | 6 << 12));
static_assert(kLom[0] == (1 | 2 << 12) && kLom[1] == (0 | 4 << 12));
static_assert(kLom[255] == (30 | 9 << 12) && kLom[511] == (31 | 9 << 12));

// Bits are taken from the low end of a 32-bit accumulator, refilled 16 bits at
// a time whenever 15 or fewer are left.
class BitReader {
public:
    explicit BitReader(ByteView in) : p_(in.data() + 4), end_(in.data() + in.size()) {
        std::memcpy(&bits_, in.data(), 4);
        if constexpr (std::endian::native == std::endian::big) bits_ = __builtin_bswap32(bits_);
    }
    std::uint32_t bits() const noexcept { return bits_; }
    void consume(unsigned n) {
        bits_ >>= n;
        nbits_ -= int(n);
        if (end_ - p_ >= 2) [[likely]] {
            // The refill's first case without a branch: 16 bits when 15 or fewer are left.
            const std::uint32_t need = nbits_ <= 15;
            const std::uint32_t next = std::uint32_t(p_[0] | p_[1] << 8);
            bits_ += (next << (nbits_ & 31)) & (0u - need);
            nbits_ += int(16 * need);
            p_ += 2 * need;
        } else if (nbits_ <= 15) {
            refill();
        }
    }
    // The next n extra bits as a number.
    std::uint32_t extra(unsigned n) {
        unsigned index = 2 * n + 3;
        if (index > 37) fail(RdpError::Protocol, "ncrush HuffTableMask out of range: {}", index);
        std::uint32_t v = bits_ & ((std::uint32_t(1) << n) - 1);
        consume(n);
        return v;
    }

private:
    void refill() {
        // While input is left nbits_ stays at 2 or more, so the shifts are defined.
        if (end_ - p_ >= 2) {
            bits_ += std::uint32_t(p_[0] | p_[1] << 8) << nbits_;
            nbits_ += 16;
            p_ += 2;
        } else if (end_ - p_ == 1) {
            bits_ += std::uint32_t(p_[0]) << nbits_;
            nbits_ += 8;
            ++p_;
        } else if (nbits_ < 0) {
            fail(RdpError::Underrun, "ncrush failed to fetch bits");
        }
    }
    std::uint32_t bits_ = 0;
    int nbits_ = 32;
    const std::uint8_t* p_;
    const std::uint8_t* end_;
};

inline __attribute__((always_inline)) std::size_t match_length(BitReader& br) {
    std::uint16_t e = kLom[br.bits() & 0x1FF];
    unsigned sym = e & 0xFFF;
    br.consume(e >> 12);
    if (sym >= 30) fail(RdpError::Protocol, "ncrush LOM extra bits index out of range: {}", sym);
    std::size_t n = tables::lom_base[sym];
    if (unsigned extra = tables::lom_bits[sym]) n += br.extra(extra);
    return n;
}

}  // namespace

BulkOutput decompress(NcrushContext& ctx, ByteView in, std::uint8_t flags) {
    std::uint8_t* h = ctx.history.data();
    if (flags & PACKET_AT_FRONT) {
        if (ctx.history_ptr <= kHalf)
            fail(RdpError::Protocol, "ncrush PACKET_AT_FRONT insufficient history: offset={} (-1002)", ctx.history_ptr);
        std::memmove(h, h + ctx.history_ptr - kHalf, kHalf);
        ctx.history_ptr = kHalf;
        std::memset(h + kHalf, 0, kHistory - kHalf);
    }
    if (flags & PACKET_FLUSHED) {
        ctx.history_ptr = 0;
        std::memset(h, 0, kHistory);
        std::fill(std::begin(ctx.offset_cache), std::end(ctx.offset_cache), 0);
    }
    if (!(flags & PACKET_COMPRESSED)) return BulkOutput::borrowed(in);
    if (in.size() < 4) fail(RdpError::Underrun, "ncrush input shorter than 4 bytes: {}", in.size());

    // Worked on in locals (the history's bytes may alias anything); a failure
    // still leaves the context as far as decoding got.
    const std::size_t start = ctx.history_ptr;
    std::size_t ptr = start;
    std::uint32_t cache[4];
    std::copy(std::begin(ctx.offset_cache), std::end(ctx.offset_cache), cache);
    auto commit = [&] {
        ctx.history_ptr = ptr;
        std::copy(std::begin(cache), std::end(cache), ctx.offset_cache);
    };
    try {
        BitReader br(in);
        for (;;) {
            std::uint16_t e = kLec[br.bits() & 0x1FFF];
            unsigned sym = e & 0xFFF;
            br.consume(e >> 12);
            if (sym < 256) {
                if (ptr > kLastWritable) fail(RdpError::Protocol, "ncrush HistoryPtr out of bounds (-1003)");
                h[ptr++] = std::uint8_t(sym);
                continue;
            }
            if (sym == 256) break;
            std::uint32_t distance;
            std::size_t n;
            if (sym < 289) {
                unsigned k = sym - 257;
                std::uint32_t offset = tables::copy_offset_base[k];
                if (unsigned extra = tables::copy_offset_bits[k]) offset += br.extra(extra);
                if (offset == 0) fail(RdpError::Protocol, "ncrush invalid CopyOffset: {}", offset);
                n = match_length(br);
                cache[3] = cache[2];
                cache[2] = cache[1];
                cache[1] = cache[0];
                cache[0] = distance = offset - 1;
            } else if (sym < 293) {
                unsigned i = sym - 289;
                distance = cache[i];
                n = match_length(br);
                cache[i] = cache[0];
                cache[0] = distance;
            } else {
                fail(RdpError::Protocol, "ncrush OffsetCache index out of range: {} (-1004)", sym - 289);
            }
            if (n < 2) fail(RdpError::Protocol, "ncrush LengthOfMatch < 2 (-1005)");
            if (ptr > kLastWritable || ptr + n > kLastWritable + 1)
                fail(RdpError::Protocol, "ncrush match write out of bounds (-1006)");
            if (distance <= ptr) {
                if (distance >= 4 && n <= kShortMatch) {
                    // Four bytes at a time: each block reads only bytes written before it.
                    std::uint8_t* dst = h + ptr;
                    const std::uint8_t* src = dst - distance;
                    std::size_t i = 0;
                    for (; i + 4 <= n; i += 4) std::memcpy(dst + i, src + i, 4);
                    for (; i < n; ++i) dst[i] = src[i];
                } else {
                    lz_copy(h, ptr, ptr - distance, n);
                }
            } else {
                // A source before the start of the history continues from its end.
                for (std::size_t i = 0; i < n; ++i) h[ptr + i] = h[(ptr + i - distance) & (kHistory - 1)];
            }
            ptr += n;
        }
    } catch (...) {
        commit();
        throw;
    }
    commit();
    return BulkOutput::owned(Bytes(h + start, h + ptr));
}

}  // namespace ncrush

namespace bulk {

BulkOutput decompress(BulkContext& ctx, ByteView in, std::uint8_t flags) {
    if (flags < 0x20) return BulkOutput::borrowed(in);
    switch (flags & 0x0F) {
    case 0: return mppc::decompress(ctx.mppc, in, flags, false);
    case 1: return mppc::decompress(ctx.mppc, in, flags, true);
    case 2: return ncrush::decompress(ctx.ncrush, in, flags);
    case 3: return xcrush::decompress(ctx.xcrush, in, flags);
    default: fail(RdpError::Unsupported, "server used an unadvertised compression type: 0x{:02x}", flags & 0x0F);
    }
}

}  // namespace bulk

}  // namespace velmora::rdp
