#include "protocol/rdp/codec/picture_memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <mutex>
#include <new>

#include "protocol/rdp/codec/worker_pool.hpp"

namespace velmora::rdp::picture_memory {
namespace {

constexpr std::uintptr_t kHuge = std::uintptr_t(2) << 20;
// Released buffers kept for the next of the same length (a surface made
// again at its size, the next session's, a frame's copy of the mirror):
// mapping and populating 1080 lines of surface, mirror and kept samples
// again costs milliseconds of page clearing. One left unused for a second is
// handed back to the kernel lazily (MADV_FREE), so under memory pressure it
// may take those first; done at once it would cost a buffer reused every
// frame a TLB flush and its pages' dirtying again.
constexpr std::size_t kKeep = std::size_t(64) << 20;
constexpr std::size_t kSlots = kKeep / kMappedFrom;  // every kept buffer is at least kMappedFrom
constexpr std::int64_t kIdleNs = 1000000000;

std::uintptr_t page_size() {
    static const std::uintptr_t page = std::uintptr_t(sysconf(_SC_PAGESIZE));
    return page;
}

std::uintptr_t round_up(std::uintptr_t v, std::uintptr_t to) { return (v + to - 1) & ~(to - 1); }

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Kept {
    void* p = nullptr;
    std::size_t length = 0;
    std::int64_t released_ns = 0;
    bool advised = false;
};

// Fixed slots, so releasing a buffer never allocates.
struct Released {
    std::mutex mutex;
    std::array<Kept, kSlots> kept;  // [0, count), oldest first
    std::size_t count = 0, bytes = 0;

    void remove(std::size_t i) {
        bytes -= kept[i].length;
        for (std::size_t j = i + 1; j < count; ++j) kept[j - 1] = kept[j];
        --count;
    }
    // Under the mutex: a buffer being advised must not be handed out.
    void advise_idle(std::int64_t now) {
#ifdef MADV_FREE
        for (std::size_t i = 0; i < count; ++i)
            if (!kept[i].advised && now - kept[i].released_ns > kIdleNs) {
                madvise(kept[i].p, kept[i].length, MADV_FREE);
                kept[i].advised = true;
            }
#else
        (void)now;
#endif
    }
};

Released& released() {
    static Released* r = new Released;  // used from destructors of statics at exit
    return *r;
}

}  // namespace

void* map(std::size_t bytes) {
    const std::size_t length = round_up(bytes, page_size());
    {
        Released& r = released();
        std::lock_guard lock(r.mutex);
        r.advise_idle(now_ns());
        for (std::size_t i = r.count; i-- > 0;)
            if (r.kept[i].length == length) {
                void* p = r.kept[i].p;
                r.remove(i);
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
    try {
        codec_pool::populate(p, length);
    } catch (...) {
        // Only a head start: the pages still come on first touch.
    }
    return p;
}

void unmap(void* p, std::size_t bytes) noexcept {
    const std::size_t length = round_up(bytes, page_size());
    std::array<Kept, kSlots + 1> dropped;
    std::size_t n = 0;
    {
        Released& r = released();
        std::lock_guard lock(r.mutex);
        const std::int64_t now = now_ns();
        r.advise_idle(now);
        if (length <= kKeep && length >= kMappedFrom) {
            while (r.count > 0 && (r.bytes + length > kKeep || r.count == kSlots)) {
                dropped[n++] = r.kept[0];
                r.remove(0);
            }
            r.kept[r.count++] = Kept{p, length, now, false};
            r.bytes += length;
        } else {
            dropped[n++] = Kept{p, length};
        }
    }
    for (std::size_t i = 0; i < n; ++i) munmap(dropped[i].p, dropped[i].length);
}

Held held() {
    Released& r = released();
    std::lock_guard lock(r.mutex);
    Held h;
    for (std::size_t i = 0; i < r.count; ++i) {
        h.bytes += r.kept[i].length;
        ++h.buffers;
    }
    return h;
}

}  // namespace velmora::rdp::picture_memory
