// The one process-wide pool of codec worker threads (RemoteFX tilesets now,
// the progressive codec later). Started on first use, one thread per core.
#pragma once

#include <cstddef>
#include <functional>

namespace velmora::rdp::codec_pool {

// Runs fn(0) .. fn(count - 1) on the pool and the calling thread; returns when
// all are done. fn must not throw.
void parallel_for(std::size_t count, const std::function<void(std::size_t)>& fn);

// Worker threads of the pool (0 before first use).
std::size_t size();

}  // namespace velmora::rdp::codec_pool
