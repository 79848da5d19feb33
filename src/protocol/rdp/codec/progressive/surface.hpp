// Internal steps of a decode call on the surface state.
#pragma once

#include <memory>
#include <span>

#include "protocol/rdp/codec/progressive/progressive.hpp"

namespace velmora::rdp::progressive {

// Looks the surface up and applies the call's frame id.
ProgressiveSurface& begin_call(SurfaceTable& table, std::uint16_t surface_id, std::uint32_t frame_id);

// Marks, decodes and writes out one parsed region; `scratch` is the call's
// own, made when first needed. The tiles the region makes are taken from
// `tile_room` (bytes).
void apply_region(ProgressiveSurface& surface, const RegionBlock& region, std::unique_ptr<Scratch>& scratch,
                  std::span<std::uint8_t> pixels, std::size_t stride, Nv12Image& picture, std::uint16_t offset_x,
                  std::uint16_t offset_y, std::uint64_t& tile_room, Region& result);

}  // namespace velmora::rdp::progressive
