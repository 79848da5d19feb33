#include "protocol/rdp/codec/picture_memory.hpp"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <new>
#include <thread>

#include "protocol/rdp/codec/worker_pool.hpp"

namespace velmora::rdp::picture_memory {
namespace {

// Only a head start: the pages still come on first touch.
void populate(void* p, std::size_t length) noexcept {
    try {
        codec_pool::populate(p, length);
    } catch (...) {
    }
}

constexpr std::uintptr_t kHuge = std::uintptr_t(2) << 20;
// Released buffers kept for the next of the same length (a surface made
// again at its size, the next session's, a frame's copy of the mirror):
// mapping and populating 1080 lines of surface, mirror and kept samples
// again costs milliseconds of page clearing. One left unused for a second is
// handed back to the kernel lazily (MADV_FREE) by a thread of its own, so
// under memory pressure it may take those first; done at release it would
// cost a buffer reused every frame a TLB flush and its pages' dirtying again.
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
    std::condition_variable kept_one;
    std::array<Kept, kSlots> kept;  // [0, count), oldest first
    std::size_t count = 0, bytes = 0;
    bool advising = false;  // the thread that advises idle buffers runs
    bool waiting = false;   // it sleeps with no buffer to wait for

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
    // When the next kept buffer becomes idle; max when none is waiting.
    std::int64_t next_idle() const {
        std::int64_t next = std::numeric_limits<std::int64_t>::max();
        for (std::size_t i = 0; i < count; ++i)
            if (!kept[i].advised) next = std::min(next, kept[i].released_ns + kIdleNs);
        return next;
    }
    void advise_when_idle() {
        std::unique_lock lock(mutex);
        for (;;) {
            advise_idle(now_ns());
            const std::int64_t next = next_idle();
            if (next == std::numeric_limits<std::int64_t>::max()) {
                waiting = true;
                kept_one.wait(lock);
                waiting = false;
            } else {
                kept_one.wait_for(lock, std::chrono::nanoseconds(next - now_ns() + 1000000));
            }
        }
    }
};

Released& released() {
    static Released* r = new Released;  // used from destructors of statics at exit
    return *r;
}

}  // namespace

void* map(std::size_t bytes) {
    const std::size_t length = round_up(bytes, page_size());
    Released& r = released();
    Kept reused;
    {
        std::lock_guard lock(r.mutex);
        for (std::size_t i = r.count; i-- > 0;)
            if (r.kept[i].length == length) {
                reused = r.kept[i];
                r.remove(i);
                break;
            }
        if (!reused.p && !r.advising) {
            try {
                std::thread t([&r] { r.advise_when_idle(); });
                pthread_setname_np(t.native_handle(), "picture-memory");
                t.detach();
                r.advising = true;
            } catch (...) {
                // Without it kept buffers are advised at release.
            }
        }
    }
    if (reused.p) {
        // Pages of an advised buffer may have gone back to the kernel.
        if (reused.advised) populate(reused.p, reused.length);
        return reused.p;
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
    populate(p, length);
    return p;
}

void unmap(void* p, std::size_t bytes) noexcept {
    const std::size_t length = round_up(bytes, page_size());
    std::array<Kept, kSlots + 1> dropped;
    std::size_t n = 0;
    {
        Released& r = released();
        std::lock_guard lock(r.mutex);
        if (length <= kKeep && length >= kMappedFrom) {
            while (r.count > 0 && (r.bytes + length > kKeep || r.count == kSlots)) {
                dropped[n++] = r.kept[0];
                r.remove(0);
            }
            const bool advised = !r.advising;
#ifdef MADV_FREE
            if (advised) madvise(p, length, MADV_FREE);
#endif
            r.kept[r.count++] = Kept{p, length, now_ns(), advised};
            r.bytes += length;
            // Woken only when idle: one waiting for an older buffer sees this
            // one when it wakes, and a wake-up costs the releaser tens of
            // microseconds on virtual machines.
            if (r.waiting) r.kept_one.notify_one();
        } else {
            dropped[n++] = Kept{p, length};
        }
    }
    for (std::size_t i = 0; i < n; ++i) munmap(dropped[i].p, dropped[i].length);
}

Held held() {
    Released& r = released();
    std::lock_guard lock(r.mutex);
    return Held{r.bytes, r.count};
}

}  // namespace velmora::rdp::picture_memory
