// RemoteFX entropy decoding (RLGR1 and RLGR3) and dequantization of one
// component of one 64x64 tile.
#pragma once

#include <cstdint>
#include <span>

#include "protocol/rdp/core/cursor.hpp"

namespace velmora::rdp {

namespace rfx_rlgr {

// Fills the whole output: decoded values first, zeros after them. A stream cut
// off inside a code word is not an error.
void decode(bool rlgr3, ByteView data, std::span<std::int16_t> output);

}  // namespace rfx_rlgr

namespace rfx_quantization {

// Ten factors in wire order LL3, LH3, HL3, HH3, LH2, HL2, HH2, LH1, HL1, HH1;
// scales the 4096 coefficients in place.
void decode(std::span<std::int16_t, 4096> coefficients, std::span<const std::uint32_t, 10> factors);

}  // namespace rfx_quantization
}  // namespace velmora::rdp
