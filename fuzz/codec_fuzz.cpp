// One bitmap decoder per binary (FUZZ_CODEC: 0 interleaved RLE, 1 planar,
// 2 NSCodec, 3 bitmap update, 4 JPEG, 5 RLGR with dequantization, 6 RemoteFX
// message with the header blocks taken as seen) on hostile bytes. The first two bytes
// pick the bitmap size (and depth or flags); the rest is the stream.
#include <cstdint>

#include "protocol/rdp/codec/bitmap.hpp"
#include "protocol/rdp/codec/image.hpp"
#include "protocol/rdp/codec/interleaved.hpp"
#include "protocol/rdp/codec/nsc.hpp"
#include "protocol/rdp/codec/planar.hpp"
#include "protocol/rdp/codec/rfx.hpp"
#include "protocol/rdp/codec/rfx_rlgr.hpp"
#include "protocol/rdp/core/error.hpp"

using namespace velmora::rdp;

// Each input byte does several jobs. The low seven bits of the first two give sizes of 1 to 128,
// so neither side is ever zero, and the top bits carry the options. With data[1] = 0xC5 the height
// is 1 + 0x45 = 70 and the depth index is 3, which is 24 bits.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint16_t w = std::uint16_t(1 + (data[0] & 0x7F));
    const std::uint16_t h = std::uint16_t(1 + (data[1] & 0x7F));
    ByteView in(data + 2, size - 2);
    static const std::uint16_t depths[4] = {8, 15, 16, 24};
    Palette palette;
    palette.present = data[0] & 0x80;
    try {
#if FUZZ_CODEC == 0
        auto out = interleaved::decompress(in, w, h, depths[data[1] >> 6]);
        // 15 and 16 bit pixels both take two bytes, which is why only 8 and 24 are singled out.
        // The cast makes the whole product a size_t.
        if (out.size() != std::size_t(w) * h * (depths[data[1] >> 6] == 8 ? 1 : depths[data[1] >> 6] == 24 ? 3 : 2))
            __builtin_trap();
#elif FUZZ_CODEC == 1
        auto out = planar::decompress(in, w, h, data[1] & 0x80);
        if (out.size() != std::size_t(w) * h * 4) __builtin_trap();
#elif FUZZ_CODEC == 2
        auto out = nsc::decode(in, w, h);
        if (out.size() != std::size_t(w) * h * 4) __builtin_trap();
#elif FUZZ_CODEC == 3
        // The update is read from byte 0, so the bytes that set the palette flag are also part of
        // the stream. Each rectangle is checked against its own size, not w and h.
        ReadCursor c(ByteView(data, size));
        auto rects = bitmap::parse_bitmap_update(c, palette);
        for (const auto& r : rects)
            if (r.rgba.size() != std::size_t(r.width) * r.height * 4) __builtin_trap();
#elif FUZZ_CODEC == 4
        auto out = jpeg::decode(in, w, h);
        if (out.size() != std::size_t(w) * h * 4) __builtin_trap();
#elif FUZZ_CODEC == 5
        static std::int16_t coeffs[4096];
        // No size is checked here, because the output goes into a fixed array. A finding has to
        // come from a sanitizer or from another exception type.
        rfx_rlgr::decode(data[0] & 1, in, coeffs);
        const std::uint32_t factors[10] = {std::uint32_t(data[1] & 0x1F), 6, 6, 6, 7, 7, 8, 8, 8, 9};
        rfx_quantization::decode(coeffs, factors);
#else
        static const std::uint16_t expected[4] = {0xCCC4, 0xCCC6, 0xCCC7, 0xCCC5};
        RfxContext ctx;
        ctx.header_flags = 0x0F;
        ctx.channel_width = 256;
        ctx.channel_height = 256;
        ctx.entropy = data[0] & 1;
        // The low two bits of data[1] choose the block the context waits for, so a value of 2
        // selects 0xCCC7. The context is new for each input.
        ctx.expected_block = expected[data[1] & 3];
        auto rects = rfx::decode(ctx, in, data[0], data[1], Rect{0, 0, 1024, 768});
        for (const auto& r : rects)
            if (r.rgba.size() != std::size_t(r.width) * r.height * 4 || r.width > 64 || r.height > 64) __builtin_trap();
#endif
    } catch (const RdpProtocolError&) {
    }
    return 0;
}
