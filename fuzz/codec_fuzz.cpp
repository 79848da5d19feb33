// One bitmap decoder per binary (FUZZ_CODEC: 0 interleaved RLE, 1 planar,
// 2 NSCodec, 3 bitmap update, 4 JPEG) on hostile bytes. The first two bytes
// pick the bitmap size (and depth or flags); the rest is the stream.
#include <cstdint>

#include "protocol/rdp/codec/bitmap.hpp"
#include "protocol/rdp/codec/image.hpp"
#include "protocol/rdp/codec/interleaved.hpp"
#include "protocol/rdp/codec/nsc.hpp"
#include "protocol/rdp/codec/planar.hpp"
#include "protocol/rdp/core/error.hpp"

using namespace velmora::rdp;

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
        if (out.size() != std::size_t(w) * h * (depths[data[1] >> 6] == 8 ? 1 : depths[data[1] >> 6] == 24 ? 3 : 2))
            __builtin_trap();
#elif FUZZ_CODEC == 1
        auto out = planar::decompress(in, w, h, data[1] & 0x80);
        if (out.size() != std::size_t(w) * h * 4) __builtin_trap();
#elif FUZZ_CODEC == 2
        auto out = nsc::decode(in, w, h);
        if (out.size() != std::size_t(w) * h * 4) __builtin_trap();
#elif FUZZ_CODEC == 3
        ReadCursor c(ByteView(data, size));
        auto rects = bitmap::parse_bitmap_update(c, palette);
        for (const auto& r : rects)
            if (r.rgba.size() != std::size_t(r.width) * r.height * 4) __builtin_trap();
#else
        auto out = jpeg::decode(in, w, h);
        if (out.size() != std::size_t(w) * h * 4) __builtin_trap();
#endif
    } catch (const RdpProtocolError&) {
    }
    return 0;
}
