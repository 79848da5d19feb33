#include "protocol/rdp/codec/bulk.hpp"

#include <algorithm>
#include <cstring>

#include "protocol/rdp/codec/bitstream.hpp"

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

// The RDP 6.0 Huffman tables are not built into this client yet.
BulkOutput decompress(NcrushContext&, ByteView, std::uint8_t) {
    fail(RdpError::Unsupported, "ncrush decompression is not available");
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
