// Surface commands of a fast-path surface-commands update: surface bits
// decoded with the negotiated codecs, and frame markers.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "protocol/rdp/codec/color.hpp"
#include "protocol/rdp/codec/region.hpp"
#include "protocol/rdp/codec/rfx.hpp"
#include "protocol/rdp/core/cursor.hpp"

namespace velmora::rdp {

struct SurfaceCommand {
    struct Bitmap {
        std::uint16_t left = 0, top = 0, width = 0, height = 0;
        std::uint16_t right = 0, bottom = 0;  // inclusive
        Bytes pixels;                         // RGBA, bottom row first
    };
    struct FrameMarker {
        std::uint16_t action = 0;  // 0 begin, 1 end
        std::uint32_t frame_id = 0;
    };
    std::variant<Bitmap, FrameMarker> value;
};

namespace surface {

std::vector<SurfaceCommand> parse_commands(ReadCursor& r, const Palette& palette, RfxContext& rfx,
                                           const Rect& desktop);

}  // namespace surface
}  // namespace velmora::rdp
