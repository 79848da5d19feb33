// Memory of large pictures: graphics surfaces, their YUV mirrors and the
// samples the H.264 conversion keeps. Each such buffer is mapped on its own,
// starting on a 2 MiB boundary and advised for transparent huge pages, and is
// populated on the codec pool before it is written. Unmapping it returns it
// whole, without trimming the heap that the codecs' own buffers live in, and
// huge pages cut both the faults of a new surface and the TLB misses of
// walking it each frame. Small buffers come from the heap as usual.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

namespace velmora::rdp {

namespace picture_memory {

// Buffers of at least this many bytes are mapped on their own.
inline constexpr std::size_t kMappedFrom = std::size_t(1) << 20;

void* map(std::size_t bytes);
void unmap(void* p, std::size_t bytes) noexcept;
// Released buffers kept for reuse.
struct Held {
    std::size_t bytes = 0, buffers = 0;
};
Held held();

}  // namespace picture_memory

template <typename T>
struct PictureAllocator {
    using value_type = T;

    PictureAllocator() noexcept = default;
    template <typename U>
    PictureAllocator(const PictureAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > std::size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
        if (n * sizeof(T) < picture_memory::kMappedFrom) return std::allocator<T>().allocate(n);
        return static_cast<T*>(picture_memory::map(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (n * sizeof(T) < picture_memory::kMappedFrom) return std::allocator<T>().deallocate(p, n);
        picture_memory::unmap(p, n * sizeof(T));
    }

    template <typename U>
    bool operator==(const PictureAllocator<U>&) const noexcept {
        return true;
    }
};

using PictureBytes = std::vector<std::uint8_t, PictureAllocator<std::uint8_t>>;

}  // namespace velmora::rdp
