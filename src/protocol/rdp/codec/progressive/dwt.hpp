// The reduce-extrapolate inverse wavelet transform of progressive tiles:
// three levels on blocks of 17, 33 and 64 values square, whose odd sizes
// keep one extra low value per line.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmora::rdp::progressive::dwt {

// Low count of a level: 9, 17 or 33.
constexpr std::size_t low_count(int level) { return (64u >> level) + 1; }
// High count of a level: 8, 16 or 31.
constexpr std::size_t high_count(int level) { return level == 1 ? 31 : (64u + (1u << (level - 1))) >> level; }
// Where a level's block starts in a 4096-value plane.
constexpr std::size_t block_start(int level) { return level == 1 ? 0 : level == 2 ? 3007 : 3807; }

// One horizontal pass: each of `rows` destination rows (stride nL + nH) is
// lifted from a row of low values and a row of high values.
void idwt_x(const std::int16_t* low, std::size_t low_stride, const std::int16_t* high, std::size_t high_stride,
            std::int16_t* dst, std::size_t low_n, std::size_t high_n, std::size_t rows);

// One level in place on the block (HL, LH, HH, LL sub-arrays); `temp` holds
// 4096 values.
void decode_block(std::int16_t* block, std::int16_t* temp, int level);

// Levels 3, 2 and 1 on a whole plane.
void decode_plane(std::int16_t* plane, std::int16_t* temp);

}  // namespace velmora::rdp::progressive::dwt
