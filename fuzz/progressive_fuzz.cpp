// The progressive codec's block stream on hostile bytes. The first six bytes
// pick the surface size, the offset and whether the second command keeps the
// frame id; the rest is decoded twice into one surface, so the second run
// meets the tile state (upgrades, differences) that the first one left.
#include <cstdint>
#include <vector>

#include "protocol/rdp/codec/progressive/progressive.hpp"
#include "protocol/rdp/core/error.hpp"
#include "protocol/rdp/gdi/nv12.hpp"

using namespace velmora::rdp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 6) return 0;
    const std::uint16_t w = std::uint16_t(1 + data[0] + ((data[1] & 1) << 8));
    const std::uint16_t h = std::uint16_t(1 + (data[2] & 0x7F));
    const std::uint16_t ox = data[3] & 0x7F, oy = data[4] & 0x3F;
    const bool same_frame = data[5] & 1;
    ByteView in(data + 6, size - 6);
    // Exactly the surface: AddressSanitizer sees any write past it.
    std::vector<std::uint8_t> pixels(std::size_t(w) * h * 4);
    Nv12Image picture(w, h);
    progressive::SurfaceTable table;
    progressive::create_surface(table, 1, w, h);
    for (std::uint32_t frame : {1u, same_frame ? 1u : 2u}) {
        try {
            const Region r = progressive::decode(table, 1, frame, in, pixels, std::size_t(w) * 4, picture, ox, oy);
            for (const Rect& rect : r.rects)
                if (rect.right > w || rect.bottom > h || rect.left > rect.right || rect.top > rect.bottom) __builtin_trap();
        } catch (const RdpProtocolError&) {
        }
    }
    return 0;
}
