#include "core/id_factory.hpp"

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <openssl/rand.h>

#include "core/error.hpp"

namespace velmora::id_factory {

namespace {

// Random bytes are drawn in blocks: one draw per id cost more than the rest
// of a collected sample. A forked child starts a new block, so it never
// hands out the ids its parent has.
constexpr std::size_t kBlock = 4096;
constexpr std::size_t kIdBytes = 11;  // 21 hex digits need 10.5 bytes

std::atomic<std::uint64_t> fork_generation{0};

struct RandomBlock {
    std::uint8_t bytes[kBlock];
    std::size_t used = kBlock;
    std::uint64_t generation = 0;

    const std::uint8_t* take(std::size_t n) {
        auto gen = fork_generation.load(std::memory_order_relaxed);
        if (used + n > kBlock || generation != gen) {
            if (RAND_bytes(bytes, sizeof bytes) != 1) fatal("system random source failed");
            used = 0;
            generation = gen;
        }
        const auto* out = bytes + used;
        used += n;
        return out;
    }
};

const bool fork_hook = [] {
    pthread_atfork(nullptr, nullptr, [] { fork_generation.fetch_add(1, std::memory_order_relaxed); });
    return true;
}();

}  // namespace

std::string uuid() {
    (void)fork_hook;
    thread_local RandomBlock block;
    std::uint8_t b[kIdBytes];
    const auto* src = block.take(kIdBytes);
    for (std::size_t i = 0; i < kIdBytes; ++i) b[i] = src[i];
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex(21, '\0');
    for (std::size_t i = 0; i < 21; ++i) {
        auto byte = b[i / 2];
        hex[i] = digits[(i % 2 == 0 ? byte >> 4 : byte) & 0x0F];
    }
    return hex;
}

}  // namespace velmora::id_factory
