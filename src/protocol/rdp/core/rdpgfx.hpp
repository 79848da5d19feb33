// The graphics pipeline channel: the client's capability advertise and the
// server's RDPGFX PDUs applied to the surfaces, each frame acknowledged.
#pragma once

#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "protocol/rdp/codec/region.hpp"
#include "protocol/rdp/core/cursor.hpp"

namespace velmora::rdp {

class Framebuffer;
struct GfxSurfaces;

struct GfxOutcome {
    std::vector<Bytes> replies;
    std::optional<std::pair<std::uint16_t, std::uint16_t>> reset;
};

namespace rdpgfx {

struct CapsSet {
    std::uint32_t version = 0;
    std::uint32_t data_length = 4;
    std::uint32_t flags = 0;
};

// The fixed offer: 10.7 down to 8.0, SMALL_CACHE everywhere, AVC420 on 8.1.
Bytes build_caps_advertise();
Bytes build_caps_advertise_for(const std::vector<CapsSet>& sets);
const std::vector<CapsSet>& default_caps();

// One decompressed message of the graphics channel.
GfxOutcome process(GfxSurfaces& surfaces, Framebuffer& framebuffer, ByteView message);

Rect read_rect(ReadCursor& r);
std::vector<std::pair<std::uint16_t, std::uint16_t>> read_points(ReadCursor& r);

}  // namespace rdpgfx
}  // namespace velmora::rdp
