/*
 * Decodes RemoteFX messages into RGBA rectangles. The block loop in rfx::decode stores header
 * facts and the expected next block in the context, which outlives the call, and gathers one
 * region and one set of tiles in a local message. Each tile component goes through entropy
 * decoding, dequantisation and the inverse wavelet before the three are merged into pixels, on the
 * codec pool when there are enough tiles. After the last block the tiles are cut against the
 * region. Tile and output pixels are stored bottom row first throughout. The wavelet block step is
 * shared with the progressive codec.
 */
#include "protocol/rdp/codec/rfx.hpp"

#include <algorithm>
#include <cstring>
#include <exception>

#include "protocol/rdp/codec/cpu_features.hpp"
#include "protocol/rdp/codec/color.hpp"
#include "protocol/rdp/codec/rfx_rlgr.hpp"
#include "protocol/rdp/codec/worker_pool.hpp"
#include "protocol/rdp/core/error.hpp"

namespace velmora::rdp {

namespace rfx_dwt {

namespace {

// The lifting steps' halvings in 16-bit lanes: (a + b + 1) >> 1 and
// (a + b) >> 1 without the 17th bit. Wrapping differs from the wide sums only
// in bits the int16 results drop.
inline std::int16_t half_up(std::int16_t a, std::int16_t b) {
    // Halving first loses the two low bits, and the last term puts back their rounded-up half: 3
    // and 4 give 1 + 2 + 1 = 4.
    return std::int16_t(std::uint16_t((a >> 1) + (b >> 1) + ((a | b) & 1)));
}
inline std::int16_t half_down(std::int16_t a, std::int16_t b) {
    // Rounding down needs a correction just when both values are odd: 3 and 4 give 1 + 2 = 3,
    // while 3 and 5 give 1 + 2 + 1 = 4.
    return std::int16_t(std::uint16_t((a >> 1) + (b >> 1) + (a & b & 1)));
}
inline std::int16_t sub16(std::int16_t a, std::int16_t b) { return std::int16_t(std::uint16_t(a - b)); }
inline std::int16_t odd16(std::int16_t h, std::int16_t half) { return std::int16_t(std::uint16_t(2 * h + half)); }

// One horizontal lifting line: w low and w high values into 2w outputs. The
// first even value halves H[0] with itself, the last odd one its even
// neighbour with itself.
void lift_row(const std::int16_t* L, const std::int16_t* H, std::int16_t* out, std::size_t w) {
    // One slot more than the widest line of 32 low values, for the repeated last even value that
    // the odd loop reads at n + 1.
    std::int16_t even[33], odd[32];
    // Halving H[0] with itself gives H[0] back, so a plain difference does: 10 and 3 give 7.
    even[0] = sub16(L[0], H[0]);
    for (std::size_t n = 1; n < w; ++n) even[n] = sub16(L[n], half_up(H[n - 1], H[n]));
    even[w] = even[w - 1];
    // A separate loop, since an odd value needs the finished even values on both sides of it.
    for (std::size_t n = 0; n < w; ++n) odd[n] = odd16(H[n], half_down(even[n], even[n + 1]));
    for (std::size_t n = 0; n < w; ++n) {
        out[2 * n] = even[n];
        out[2 * n + 1] = odd[n];
    }
}

}  // namespace

// Undoes one wavelet level in place. The buffer holds four w x w bands in the order HL, LH, HH, LL
// and ends as one 2w x 2w picture in row order. Scratch needs room for the same 4 * w * w values
// and must not overlap the buffer.
void decode_block(std::int16_t* buffer, std::int16_t* scratch, std::size_t w) {
    const std::size_t ww = w * w;
    const std::int16_t* hl = buffer;
    const std::int16_t* lh = buffer + ww;
    const std::int16_t* hh = buffer + 2 * ww;
    const std::int16_t* ll = buffer + 3 * ww;
    const std::size_t w2 = 2 * w;
    // The horizontal results go to scratch, low rows in the first half and high rows in the
    // second, which frees the buffer to be overwritten by the vertical pass.
    for (std::size_t r = 0; r < w; ++r) {
        lift_row(ll + r * w, hl + r * w, scratch + r * w2, w);
        lift_row(lh + r * w, hh + r * w, scratch + (w + r) * w2, w);
    }
    // Vertical pass a whole row of columns at a time: the even output rows
    // first, then the odd ones between them.
    const std::int16_t* low = scratch;
    const std::int16_t* high = scratch + w * w2;
    for (std::size_t n = 0; n < w; ++n) {
        const std::int16_t* L = low + n * w2;
        const std::int16_t* H = high + n * w2;
        // The top row has no high row above it and uses its own twice, as lift_row does with H[0].
        const std::int16_t* Hm1 = high + (n == 0 ? 0 : n - 1) * w2;
        std::int16_t* out = buffer + 2 * n * w2;
        for (std::size_t c = 0; c < w2; ++c) out[c] = sub16(L[c], half_up(Hm1[c], H[c]));
    }
    for (std::size_t n = 0; n < w; ++n) {
        const std::int16_t* H = high + n * w2;
        const std::int16_t* even = buffer + 2 * n * w2;
        // The last odd row has no even row below it, so the one above counts twice.
        const std::int16_t* next = n + 1 < w ? even + 2 * w2 : even;
        std::int16_t* out = buffer + (2 * n + 1) * w2;
        for (std::size_t c = 0; c < w2; ++c) out[c] = odd16(H[c], half_down(even[c], next[c]));
    }
}

// Levels run from coarse to fine because each result is the LL band of the next: 3072 + 3 * 256 =
// 3840, and 3 * 1024 = 3072. Another order would feed undecoded coefficients into the larger
// blocks.
void decode_2d(std::int16_t* buffer, std::int16_t* scratch) {
    decode_block(buffer + 3840, scratch, 8);
    decode_block(buffer + 3072, scratch, 16);
    decode_block(buffer, scratch, 32);
}

}  // namespace rfx_dwt

namespace rfx {

// Tile count from which read_tileset uses the codec pool; below it the tiles are decoded one by
// one on the calling thread.
std::size_t parallel_threshold = 4;

namespace {

// The numeric order of the WBT values matters, because decode tests them as ranges to decide which
// blocks need complete headers and which carry codec and channel ids.
constexpr std::uint16_t WBT_SYNC = 0xCCC0;
constexpr std::uint16_t WBT_CODEC_VERSIONS = 0xCCC1;
constexpr std::uint16_t WBT_CHANNELS = 0xCCC2;
constexpr std::uint16_t WBT_CONTEXT = 0xCCC3;
constexpr std::uint16_t WBT_FRAME_BEGIN = 0xCCC4;
constexpr std::uint16_t WBT_FRAME_END = 0xCCC5;
constexpr std::uint16_t WBT_REGION = 0xCCC6;
constexpr std::uint16_t WBT_EXTENSION = 0xCCC7;  // the tileset
constexpr std::uint16_t CBT_REGION = 0xCAC1;
constexpr std::uint16_t CBT_TILESET = 0xCAC2;
constexpr std::uint16_t CBT_TILE = 0xCAC3;

// Saturates instead of wrapping, so a position of 0xFFFF stays there whatever offset is added and
// is caught by the origin check in decode.
std::uint16_t sat_add(std::uint32_t a, std::uint32_t b) { return std::uint16_t(std::min<std::uint32_t>(a + b, 0xFFFF)); }

// Leaves the spatial samples of one component in coeffs. The steps depend on their order:
// differences are summed on the quantised values, and the transform needs dequantised ones.
void decode_component(ByteView data, std::uint8_t entropy, const RfxQuant& quant, std::int16_t* coeffs,
                      std::int16_t* scratch) {
    rfx_rlgr::decode(entropy == 1, data, std::span<std::int16_t>(coeffs, 4096));
    // The last 64 values are the LL3 band, sent as differences. The one at 4032 is absolute, so
    // summing begins at 4033.
    for (std::size_t i = 4033; i < 4096; ++i) coeffs[i] = std::int16_t(std::uint16_t(coeffs[i] + coeffs[i - 1]));
    rfx_quantization::decode(std::span<std::int16_t, 4096>(coeffs, 4096), quant);
    rfx_dwt::decode_2d(coeffs, scratch);
}

std::uint8_t clamp255(std::int64_t v) { return std::uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

// YCbCr to RGBA of one tile, bottom row first. The sums need more than 32
// bits only when a value lies outside +-8192 (a picture's own stay far
// inside): blocks of 16 pixels within that range take 32-bit lanes, the rest
// 64-bit arithmetic.
[[gnu::always_inline]] inline void to_rgba_body(const std::int16_t* y, const std::int16_t* cb, const std::int16_t* cr,
                                                std::uint8_t* rgba) {
    for (std::size_t i = 0; i < 4096; i += 16) {
        std::uint32_t px[16];
        std::uint16_t wide = 0;
        for (std::size_t j = 0; j < 16; ++j)
            wide |= std::uint16_t(y[i + j] + 8192) | std::uint16_t(cb[i + j] + 8192) | std::uint16_t(cr[i + j] + 8192);
        // Adding 8192 maps -8192..8191 onto 0..16383, and any other value sets bit 14 or 15. Since
        // OR keeps those bits, one comparison covers all 48 samples of the block.
        if (wide < 16384) {
            for (std::size_t j = 0; j < 16; ++j) {
                // The constant is 128 << 21, so a luma sample of 0 becomes level 128. Samples have
                // five fraction bits: 32 adds 32 * 65536 = 2^21, exactly one level.
                const std::int32_t Y = std::int32_t(y[i + j]) * 65536 + 0x10000000;
                const std::int32_t Cb = cb[i + j], Cr = cr[i + j];
                const std::int32_t r = std::clamp((Y + Cr * 91916) >> 21, 0, 255);
                const std::int32_t g = std::clamp((Y - Cb * 22527 - Cr * 46819) >> 21, 0, 255);
                const std::int32_t b = std::clamp((Y + Cb * 115992) >> 21, 0, 255);
                px[j] = std::uint32_t(r) | std::uint32_t(g) << 8 | std::uint32_t(b) << 16 | 0xFF000000u;
            }
        } else {
            for (std::size_t j = 0; j < 16; ++j) {
                // Same formulas in 64 bits, because a luma of 32767 times 65536 plus the offset
                // already exceeds a signed 32-bit value.
                const std::int64_t Y = std::int64_t(y[i + j]) * 65536 + 0x10000000;
                const std::int64_t Cb = cb[i + j], Cr = cr[i + j];
                const std::uint8_t r = clamp255((Y + Cr * 91916) >> 21);
                const std::uint8_t g = clamp255((Y - Cb * 22527 - Cr * 46819) >> 21);
                const std::uint8_t b = clamp255((Y + Cb * 115992) >> 21);
                px[j] = color::pack_rgba(r, g, b, 0xFF);
            }
        }
        // Flips the tile: samples 0 to 15 go to byte 63 * 64 * 4 = 16128, the start of the last
        // stored row. Sixteen divides 64, so a block never straddles two rows.
        std::memcpy(rgba + ((63 - i / 64) * 64 + i % 64) * 4, px, sizeof px);
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
// The shared body is inlined here and compiled for AVX2. Call it only after the CPU check, as
// other processors fault on these instructions.
[[gnu::target("avx2")]] void to_rgba_avx2(const std::int16_t* y, const std::int16_t* cb, const std::int16_t* cr,
                                          std::uint8_t* rgba) {
    to_rgba_body(y, cb, cr, rgba);
}
// Found once during static initialisation, so the choice costs a plain test per tile.
const bool has_avx2 = cpu_has_avx2();
#endif

void to_rgba(const std::int16_t* y, const std::int16_t* cb, const std::int16_t* cr, std::uint8_t* rgba) {
#if defined(__x86_64__) && defined(__GNUC__)
    if (has_avx2) return to_rgba_avx2(y, cb, cr, rgba);
#endif
    to_rgba_body(y, cb, cr, rgba);
}

// What one message contributes to its output. A further region or tileset block in the same
// message replaces the earlier one.
struct Message {
    Region region;
    std::vector<Tile> tiles;
};

// Reads the region's rectangles, moves them by the offset and limits them to clip. The incoming
// region is cleared first, so nothing is left from an earlier block.
void read_region(ReadCursor& c, const RfxContext& ctx, std::uint16_t ox, std::uint16_t oy, const Rect& clip,
                 Region& region) {
    region = Region{};
    c.skip(1);  // regionFlags
    const std::uint16_t num = c.read_u16_le();
    for (std::uint16_t i = 0; i < num; ++i) {
        const std::uint16_t x = c.read_u16_le(), y = c.read_u16_le();
        const std::uint16_t w = c.read_u16_le(), h = c.read_u16_le();
        Rect r;
        r.left = std::min(sat_add(x, ox), clip.right);
        r.top = std::min(sat_add(y, oy), clip.bottom);
        // The width is added to the already limited left edge, which keeps right at or beyond
        // left. With x 100, offset 20 and clip.right 110, both edges become 110 and the rectangle
        // has no width.
        r.right = std::min(sat_add(r.left, w), clip.right);
        r.bottom = std::min(sat_add(r.top, h), clip.bottom);
        region.union_rect(r);
    }
    // An empty list means the whole channel, so the size from the channels block is used with the
    // same offset and clip.
    if (num == 0) {
        Rect r;
        r.left = std::min(ox, clip.right);
        r.top = std::min(oy, clip.bottom);
        r.right = std::min(sat_add(ox, ctx.channel_width), clip.right);
        r.bottom = std::min(sat_add(oy, ctx.channel_height), clip.bottom);
        region.union_rect(r);
    }
    // The inner type and the tileset count come after the rectangles, so they can be checked only
    // once those are read.
    const std::uint16_t type = c.read_u16_le();
    if (type != CBT_REGION) fail(RdpError::Protocol, "RemoteFX invalid region type: 0x{:04x}", type);
    const std::uint16_t tilesets = c.read_u16_le();
    if (tilesets != 1) fail(RdpError::Protocol, "RemoteFX invalid tileset count: {}", tilesets);
}

std::vector<Tile> read_tileset(ReadCursor& c, const RfxContext& ctx) {
    const std::uint16_t subtype = c.read_u16_le();
    if (subtype != CBT_TILESET) fail(RdpError::Protocol, "RemoteFX invalid tileset subtype: 0x{:04x}", subtype);
    c.skip(4);  // idx, properties
    const std::uint8_t num_quant = c.read_u8();
    c.skip(1);  // tileSize
    if (num_quant == 0) fail(RdpError::Protocol, "RemoteFX provided no quantization tables");
    const std::uint16_t num_tiles = c.read_u16_le();
    // Returns before the tables are read, which leaves the message without tiles and hence without
    // output.
    if (num_tiles == 0) return {};
    c.skip(4);  // tilesDataSize
    std::vector<RfxQuant> quants(num_quant);
    for (auto& q : quants) {
        ByteView b = c.read_slice(5);
        // Ten 4-bit values lie in five bytes, low half first: a first byte of 0x76 gives q[0] = 6
        // and q[1] = 7.
        for (std::size_t i = 0; i < 10; ++i) q[i] = (b[i / 2] >> ((i % 2) * 4)) & 0x0F;
    }
    std::vector<TileInput> inputs(num_tiles);
    for (auto& t : inputs) {
        const std::uint16_t type = c.read_u16_le();
        if (type != CBT_TILE)
            fail(RdpError::Protocol, "RemoteFX invalid block type: 0x{:04x} expected CBT_TILE", type);
        const std::uint32_t len = c.read_u32_le();
        // 19 is the smallest complete tile header: 6 bytes of type and length, 3 quantisation
        // indices, 4 bytes of position and 6 of data lengths.
        if (len < 19) fail(RdpError::Protocol, "RemoteFX tile length too small: {}", len);
        // The length includes the 6 bytes already read. A cursor of its own makes the outer one
        // continue at the next tile whatever this one leaves unread.
        ReadCursor tc = c.sub_cursor(len - 6);
        for (std::uint8_t* q : {&t.quant_y, &t.quant_cb, &t.quant_cr}) {
            *q = tc.read_u8();
            if (*q >= num_quant)
                fail(RdpError::Protocol, "RemoteFX quantization index out of range: {} >= {}", *q, num_quant);
        }
        const std::uint16_t xi = tc.read_u16_le(), yi = tc.read_u16_le();
        // Index 1024 times 64 would wrap to 0 and place the tile at the origin; 0xFFFF makes
        // decode reject it instead.
        t.x = xi > 1023 ? 0xFFFF : std::uint16_t(xi * 64);
        t.y = yi > 1023 ? 0xFFFF : std::uint16_t(yi * 64);
        const std::uint16_t ylen = tc.read_u16_le(), cblen = tc.read_u16_le(), crlen = tc.read_u16_le();
        t.y_data = tc.read_slice(ylen);
        t.cb_data = tc.read_slice(cblen);
        t.cr_data = tc.read_slice(crlen);
    }
    // Sized before decoding, so a worker assigns its own element and the vector never grows while
    // others write.
    std::vector<Tile> tiles(num_tiles);
    if (num_tiles < parallel_threshold) {
        for (std::size_t i = 0; i < num_tiles; ++i) tiles[i] = decode_tile_pixels(inputs[i], ctx.entropy, quants);
        return tiles;
    }
    // Failures are collected per tile and thrown after the loop, so the remaining tiles finish
    // first and the error does not depend on timing.
    std::vector<std::exception_ptr> errors(num_tiles);
    codec_pool::parallel_for(num_tiles, [&](std::size_t i) {
        try {
            tiles[i] = decode_tile_pixels(inputs[i], ctx.entropy, quants);
        } catch (...) {
            errors[i] = std::current_exception();
        }
    });
    for (auto& e : errors)
        if (e) std::rethrow_exception(e);  // the lowest failing index
    return tiles;
}

}  // namespace

Tile decode_tile_pixels(const TileInput& in, std::uint8_t entropy, std::span<const RfxQuant> quants) {
    // Checked here as well as in read_tileset, since callers may pass inputs that did not come
    // from there.
    for (std::uint8_t q : {in.quant_y, in.quant_cb, in.quant_cr})
        if (q >= quants.size())
            fail(RdpError::Protocol, "RemoteFX quantization index out of range: {} >= {}", q, quants.size());
    // Four buffers of 8 KiB on the stack of the decoding thread, so parallel tiles share no state;
    // a worker needs at least 32 KiB of stack for them.
    alignas(32) std::int16_t y[4096], cb[4096], cr[4096], scratch[4096];
    // One scratch buffer serves all three components in turn, because its contents do not matter
    // once a transform is done.
    decode_component(in.y_data, entropy, quants[in.quant_y], y, scratch);
    decode_component(in.cb_data, entropy, quants[in.quant_cb], cb, scratch);
    decode_component(in.cr_data, entropy, quants[in.quant_cr], cr, scratch);
    Tile t;
    t.x = in.x;
    t.y = in.y;
    t.rgba.resize(4096 * 4);
    to_rgba(y, cb, cr, t.rgba.data());
    return t;
}

std::vector<BitmapRect> decode(RfxContext& ctx, ByteView message, std::uint16_t ox, std::uint16_t oy,
                               const Rect& clip) {
    // The same bound as the loop below: a bare 6-byte header with nothing after it is not
    // processed, so up to six trailing bytes are ignored.
    if (message.size() < 7) return {};
    ReadCursor c(message);
    Message msg;
    while (c.remaining() > 6) {
        const std::uint16_t type = c.read_u16_le();
        const std::uint32_t len = c.read_u32_le();
        // The length counts the block's own 6-byte header, so a smaller one would make the
        // subtraction below wrap.
        if (len < 6) fail(RdpError::Protocol, "RemoteFX block length too small: {}", len);
        // 0x0F is the sum of the sync, context, versions and channels flags. They stay set in the
        // context, so later messages may leave the header blocks out.
        if (type > WBT_CONTEXT && ctx.header_flags != 0x0F)
            fail(RdpError::Protocol, "RemoteFX header blocks not yet complete");
        ReadCursor p;
        // These blocks carry a codec and a channel id after the common header. That makes 8 bytes
        // already read, which is why the payload is len - 8 here and len - 6 elsewhere.
        if (type >= WBT_CONTEXT && type <= WBT_EXTENSION) {
            const std::uint8_t codec = c.read_u8();
            if (codec != 1) fail(RdpError::Protocol, "RemoteFX invalid codecId: 0x{:02x}", codec);
            const std::uint8_t channel = c.read_u8();
            if (channel != (type == WBT_CONTEXT ? 0xFF : 0))
                fail(RdpError::Protocol, "RemoteFX invalid channelId: 0x{:02x} block type 0x{:04x}", channel, type);
            if (len < 8) fail(RdpError::Protocol, "RemoteFX block length too small: {} requires at least {}", len, 8);
            p = c.sub_cursor(len - 8);
        } else {
            p = c.sub_cursor(len - 6);
        }
        switch (type) {
        case WBT_SYNC: {
            const std::uint32_t magic = p.read_u32_le();
            if (magic != 0xCACCACCA) fail(RdpError::Protocol, "RemoteFX invalid magic: 0x{:08x}", magic);
            const std::uint16_t version = p.read_u16_le();
            if (version != 0x0100) fail(RdpError::Protocol, "RemoteFX invalid version: 0x{:04x}", version);
            ctx.header_flags |= 0x01;
            break;
        }
        case WBT_CODEC_VERSIONS: {
            const std::uint8_t n = p.read_u8();
            if (n != 1) fail(RdpError::Protocol, "RemoteFX invalid codec count: {}", n);
            const std::uint8_t id = p.read_u8();
            if (id != 1) fail(RdpError::Protocol, "RemoteFX invalid codecId: 0x{:02x}", id);
            const std::uint16_t version = p.read_u16_le();
            if (version != 0x0100) fail(RdpError::Protocol, "RemoteFX invalid codec version: 0x{:04x}", version);
            ctx.header_flags |= 0x04;
            break;
        }
        case WBT_CHANNELS: {
            const std::uint8_t n = p.read_u8();
            if (n == 0) fail(RdpError::Protocol, "RemoteFX declared no channels");
            const std::uint8_t id = p.read_u8();
            if (id != 0) fail(RdpError::Protocol, "RemoteFX invalid channelId: 0x{:02x}", id);
            const std::uint16_t w = p.read_u16_le(), h = p.read_u16_le();
            if (w == 0 || h == 0) fail(RdpError::Protocol, "RemoteFX invalid channel size: {}x{}", w, h);
            check_bitmap_size("RemoteFX", w, h);
            // Only the first channel's size is used; the others are skipped at 5 bytes each, one
            // for the id and four for the size.
            p.skip(std::size_t(n - 1) * 5);
            ctx.channel_width = w;
            ctx.channel_height = h;
            ctx.header_flags |= 0x08;
            break;
        }
        case WBT_CONTEXT: {
            p.skip(3);  // ctxId, tileSize
            const std::uint16_t props = p.read_u16_le();
            // The entropy mode sits in bits 9 to 12: 0x0200 gives 1 and 0x0800 gives 4. They are
            // stored as 0 and 1, the form decode_component tests.
            const int entropy = (props >> 9) & 0x0F;
            if (entropy == 1) ctx.entropy = 0;
            else if (entropy == 4) ctx.entropy = 1;
            else fail(RdpError::Protocol, "unknown RemoteFX entropy codec: {}", entropy);
            ctx.header_flags |= 0x02;
            break;
        }
        case WBT_FRAME_BEGIN:
            // Frame blocks must come as begin, region, tileset, end, and then begin again. The
            // position is kept in the context across calls, but region and tiles are not, so both
            // have to arrive in one message to produce pixels.
            if (ctx.expected_block != WBT_FRAME_BEGIN) fail(RdpError::Protocol, "RemoteFX expected frame begin block");
            p.skip(6);  // frameIdx, numRegions
            ctx.expected_block = WBT_REGION;
            break;
        case WBT_REGION:
            if (ctx.expected_block != WBT_REGION) fail(RdpError::Protocol, "RemoteFX expected region block");
            ctx.expected_block = WBT_EXTENSION;
            read_region(p, ctx, ox, oy, clip, msg.region);
            break;
        case WBT_EXTENSION:
            if (ctx.expected_block != WBT_EXTENSION) fail(RdpError::Protocol, "RemoteFX expected tileset block");
            ctx.expected_block = WBT_FRAME_END;
            msg.tiles = read_tileset(p, ctx);
            break;
        case WBT_FRAME_END:
            if (ctx.expected_block != WBT_FRAME_END) fail(RdpError::Protocol, "RemoteFX expected frame end block");
            ctx.expected_block = WBT_FRAME_BEGIN;
            break;
        default:
            fail(RdpError::Protocol, "unknown RemoteFX block type: 0x{:04x}", type);
        }
    }

    std::vector<BitmapRect> out;
    // Runs after the last block, so an error in any block means that the call returns no
    // rectangles at all.
    for (Tile& t : msg.tiles) {
        const std::uint16_t tx = sat_add(ox, t.x), ty = sat_add(oy, t.y);
        // The last origin at which a 64-pixel tile still ends within 16 bits; this also keeps the
        // sums in the next step from wrapping.
        if (tx > 65471) fail(RdpError::Protocol, "rectangle width overflow: {}+{}", tx, 64);
        if (ty > 65471) fail(RdpError::Protocol, "rectangle height overflow: {}+{}", ty, 64);
        const Region cut = msg.region.intersect_rect(Rect{tx, ty, std::uint16_t(tx + 64), std::uint16_t(ty + 64)});
        for (const Rect& r : cut.rects) {
            BitmapRect b;
            b.left = r.left;
            b.top = r.top;
            b.width = r.width();
            b.height = r.height();
            // The far edges of a BitmapRect are inclusive, unlike those of Rect: left 64 and width
            // 64 give right 127. An empty size falls back to the near edge instead of one before
            // it.
            b.right = b.width ? std::uint16_t(r.left + b.width - 1) : r.left;
            b.bottom = b.height ? std::uint16_t(r.top + b.height - 1) : r.top;
            // A full-size cut covers the tile, so no other rectangle needs its pixels and the
            // buffer is moved instead of copied.
            if (b.width == 64 && b.height == 64) {
                b.rgba = std::move(t.rgba);  // the whole tile, its only rectangle
                out.push_back(std::move(b));
                continue;
            }
            b.rgba.resize(std::size_t(b.width) * b.height * 4);
            const std::size_t col = r.left - tx;
            for (std::size_t row = 0; row < b.height; ++row) {
                // Row within the tile counted from the top; the copy turns it round for both
                // buffers. In a cut 10 rows high that starts at the tile's top, row 0 is read from
                // stored row 63 and written to stored row 9.
                const std::size_t src_row = r.top - ty + row;
                std::memcpy(b.rgba.data() + (b.height - 1 - row) * b.width * 4,
                            t.rgba.data() + ((63 - src_row) * 64 + col) * 4, std::size_t(b.width) * 4);
            }
            out.push_back(std::move(b));
        }
    }
    return out;
}

}  // namespace rfx
}  // namespace velmora::rdp
