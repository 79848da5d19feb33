// The program's operator new and delete keep freed blocks per thread
// (block_cache.cpp); what tests ask of them.
#pragma once

#include <cstddef>

namespace velmora::block_cache {

// What one thread's cache holds at most.
inline constexpr std::size_t kThreadBytes = std::size_t(192) << 10;

// Whether this build has the cache (sanitizer builds do not).
bool active();
// The bytes this thread's cache holds.
std::size_t cached_bytes();

}  // namespace velmora::block_cache
