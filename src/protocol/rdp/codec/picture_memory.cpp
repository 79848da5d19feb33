#include "protocol/rdp/codec/picture_memory.hpp"

#include <sys/mman.h>

#include <deque>
#include <iterator>
#include <mutex>
#include <new>
#include <vector>

#include "protocol/rdp/codec/worker_pool.hpp"

namespace velmora::rdp::picture_memory {
namespace {

constexpr std::uintptr_t kHuge = std::uintptr_t(2) << 20;
constexpr std::uintptr_t kPage = 4096;
// Released buffers kept for the next of the same length (a surface made
// again at its size, the next session's): mapping and populating 1080 lines
// of surface, mirror and kept samples again costs milliseconds of page
// clearing. Kept ones are handed back to the kernel lazily (MADV_FREE), so
// under memory pressure it may take them first.
constexpr std::size_t kKeep = std::size_t(64) << 20;

std::uintptr_t round_up(std::uintptr_t v, std::uintptr_t to) { return (v + to - 1) & ~(to - 1); }

struct Kept {
    void* p;
    std::size_t length;
};

struct Released {
    std::mutex mutex;
    std::deque<Kept> kept;  // oldest first
    std::size_t bytes = 0;
};

Released& released() {
    static Released* r = new Released;  // used from destructors of statics at exit
    return *r;
}

}  // namespace

void* map(std::size_t bytes) {
    const std::size_t length = round_up(bytes, kPage);
    {
        Released& r = released();
        std::lock_guard lock(r.mutex);
        for (auto it = r.kept.rbegin(); it != r.kept.rend(); ++it)
            if (it->length == length) {
                void* p = it->p;
                r.bytes -= length;
                r.kept.erase(std::next(it).base());
                return p;
            }
    }
    // Mapped with room to slide to a 2 MiB boundary, then trimmed to the
    // buffer's own pages: the tail past the last whole huge page stays in
    // small pages, so no more is resident than the buffer needs.
    void* raw = mmap(nullptr, length + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const std::uintptr_t base = std::uintptr_t(raw), start = round_up(base, kHuge), end = start + length;
    if (start > base) munmap(raw, start - base);
    if (base + length + kHuge > end) munmap(reinterpret_cast<void*>(end), base + length + kHuge - end);
    void* p = reinterpret_cast<void*>(start);
#ifdef MADV_HUGEPAGE
    if (length >= kHuge) madvise(p, length & ~(kHuge - 1), MADV_HUGEPAGE);
#endif
    codec_pool::populate(p, length);
    return p;
}

void unmap(void* p, std::size_t bytes) noexcept {
    const std::size_t length = round_up(bytes, kPage);
    std::vector<Kept> dropped;
    {
        Released& r = released();
        std::lock_guard lock(r.mutex);
        if (length <= kKeep) {
            while (r.bytes + length > kKeep) {
                dropped.push_back(r.kept.front());
                r.bytes -= r.kept.front().length;
                r.kept.pop_front();
            }
#ifdef MADV_FREE
            madvise(p, length, MADV_FREE);
#endif
            r.kept.push_back({p, length});
            r.bytes += length;
        } else {
            dropped.push_back({p, length});
        }
    }
    for (const Kept& k : dropped) munmap(k.p, k.length);
}

std::size_t held() {
    Released& r = released();
    std::lock_guard lock(r.mutex);
    return r.bytes;
}

}  // namespace velmora::rdp::picture_memory
