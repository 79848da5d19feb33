// The one process-wide pool of codec worker threads (RemoteFX tilesets now,
// the progressive codec later). Started on first use, one thread per core.
#pragma once

#include <cstddef>
#include <functional>

namespace velmora::rdp::codec_pool {

// Runs fn(0) .. fn(count - 1) on the pool and the calling thread; returns when
// all are done. fn must not throw.
void parallel_for(std::size_t count, const std::function<void(std::size_t)>& fn);

// Has the kernel back [data, data + size) with memory before it is first
// written, spread over the pool: touching a large new buffer on one thread
// takes a page fault every 4 KiB, and faults are slow on virtual machines.
// Small buffers, and kernels that cannot populate ahead, are left as they are.
void populate(void* data, std::size_t size);

// Worker threads of the pool (0 before first use).
std::size_t size();

}  // namespace velmora::rdp::codec_pool
