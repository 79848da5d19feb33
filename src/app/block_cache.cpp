// The program's operator new and delete: freed blocks of up to 64 KiB wait in
// a cache of the thread that freed them, for the next allocation of their size
// class there. A chat round makes and drops thousands of blocks, coroutine
// frames of 1-22 KiB among them; the C library keeps only seven blocks per
// size and none above 1 KiB, so most of them took its slow path, which also
// sweeps its fast bins on every block over 1 KiB.
//
// Left out of sanitizer builds, whose own operator new checks every block.
#include "app/block_cache.hpp"

// gcc says so by macros, clang by features.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELMORA_SANITIZED_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define VELMORA_SANITIZED_HEAP 1
#endif
#endif

#if !defined(VELMORA_SANITIZED_HEAP)

#include <malloc.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace velmora::block_cache {
namespace {

constexpr std::size_t kLargest = std::size_t(64) << 10;
// Four classes per doubling above 64 bytes, 16-byte steps below.
constexpr unsigned kClasses = 4 + 10 * 4;
// What one thread keeps at most of one class (kThreadBytes in all).
constexpr std::size_t kClassBytes = std::size_t(64) << 10;
constexpr unsigned kClassBlocks = 64;

constexpr unsigned class_of(std::size_t n) {
    if (n <= 64) return n == 0 ? 0 : static_cast<unsigned>((n - 1) / 16);
    const unsigned e = 63u - static_cast<unsigned>(std::countl_zero(n - 1));  // 2^e < n <= 2^(e+1)
    const std::size_t step = std::size_t(1) << (e - 2);
    const auto k = static_cast<unsigned>((n - (std::size_t(1) << e) + step - 1) / step);  // 1..4
    return 4 + (e - 6) * 4 + (k - 1);
}

constexpr std::size_t class_size(unsigned c) {
    if (c < 4) return std::size_t(16) * (c + 1);
    const unsigned e = 6 + (c - 4) / 4;
    const unsigned k = (c - 4) % 4 + 1;
    return (std::size_t(1) << e) + k * (std::size_t(1) << (e - 2));
}

// Blocks kept at most per class, worked out once: a delete looks it up.
constexpr auto kClassLimit = [] {
    std::array<std::uint16_t, kClasses> limit{};
    for (unsigned c = 0; c < kClasses; ++c) {
        const std::size_t by_bytes = kClassBytes / class_size(c);
        limit[c] = static_cast<std::uint16_t>(by_bytes < 4 ? 4 : (by_bytes > kClassBlocks ? kClassBlocks : by_bytes));
    }
    return limit;
}();

static_assert(class_of(1) == 0 && class_of(16) == 0 && class_of(17) == 1 && class_of(64) == 3);
static_assert(class_of(65) == 4 && class_size(4) == 80 && class_of(128) == 7 && class_size(7) == 128);
static_assert(class_of(kLargest) == kClasses - 1 && class_size(kClasses - 1) == kLargest);
static_assert(kClassLimit[0] == kClassBlocks && kClassLimit[kClasses - 1] == 4);

struct Node {
    Node* next;
};

// Zero-initialised and trivially destructible, so that it can be used from
// the first allocation of a thread to its last; the drain below empties it
// when the thread ends.
struct Cache {
    Node* head[kClasses];
    std::uint16_t count[kClasses];
    std::size_t bytes;
    int state;  // 0: not yet used, 1: in use, 2: the thread is ending
};
thread_local Cache tl_cache;

void drain(Cache& cache) {
    for (unsigned c = 0; c < kClasses; ++c) {
        while (Node* n = cache.head[c]) {
            cache.head[c] = n->next;
            std::free(n);
        }
        cache.count[c] = 0;
    }
    cache.bytes = 0;
}

struct Drain {
    int armed;
    ~Drain() {
        drain(tl_cache);
        // Blocks freed by later thread-exit work go straight back.
        tl_cache.state = 2;
    }
};
thread_local Drain tl_drain;

void* take(unsigned c) {
    Cache& cache = tl_cache;
    Node* n = cache.head[c];
    if (!n) return nullptr;
    cache.head[c] = n->next;
    --cache.count[c];
    cache.bytes -= class_size(c);
    return n;
}

bool keep(void* p, unsigned c) {
    Cache& cache = tl_cache;
    if (cache.state != 1) {
        if (cache.state == 2) return false;
        // Asks for the drain at the thread's end (its registration may
        // allocate, through malloc).
        tl_drain.armed = 1;
        cache.state = 1;
    }
    const std::size_t size = class_size(c);
    if (cache.count[c] >= kClassLimit[c] || cache.bytes + size > kThreadBytes) return false;
    auto* n = static_cast<Node*>(p);
    n->next = cache.head[c];
    cache.head[c] = n;
    ++cache.count[c];
    cache.bytes += size;
    return true;
}

void* allocate(std::size_t n) {
    if (n <= kLargest) {
        const unsigned c = class_of(n);
        if (void* p = take(c)) return p;
        // The whole class, so that the block can serve any request of it later.
        n = class_size(c);
    }
    for (;;) {
        if (void* p = std::malloc(n)) return p;
        std::new_handler handler = std::get_new_handler();
        if (!handler) return nullptr;
        handler();
    }
}

void release(void* p) {
    if (!p) return;
    // The largest class the block can hold, from the C library's own record
    // of it: a size handed to a sized delete is not trusted (a caller that
    // gets it wrong would have a smaller block handed out later).
    const std::size_t usable = ::malloc_usable_size(p);
    if (usable >= 16 && usable <= kLargest + 64) {
        unsigned c = class_of(usable < kLargest ? usable : kLargest);
        if (class_size(c) > usable) --c;
        if (keep(p, c)) return;
    }
    std::free(p);
}

}  // namespace

bool active() { return true; }

std::size_t cached_bytes() { return tl_cache.bytes; }

void drain_this_thread() noexcept { drain(tl_cache); }

}  // namespace velmora::block_cache

using velmora::block_cache::allocate;
using velmora::block_cache::release;

void* operator new(std::size_t n) {
    if (void* p = allocate(n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    if (void* p = allocate(n)) return p;
    throw std::bad_alloc();
}
// A new handler may throw; these return null then.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return allocate(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept { return operator new(n, tag); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

#else

namespace velmora::block_cache {
bool active() { return false; }
std::size_t cached_bytes() { return 0; }
void drain_this_thread() noexcept {}
}  // namespace velmora::block_cache

#endif
