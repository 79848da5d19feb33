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
// Gives this thread's cached blocks back to the C library, as its end does:
// for a trim of the heap, which cannot reach blocks held here.
void drain_this_thread() noexcept;

}  // namespace velmora::block_cache
