/*
 * Mints random ids from a generator that each thread seeds on first use, so calls need no lock.
 */
#include "kiln/core/id.hpp"

#include <cstdint>
#include <random>

namespace velmora::kiln_core::id {
namespace {

// xoshiro256++: fast, one state per thread; ids need uniqueness, not secrecy.
struct Generator {
    std::uint64_t s[4];
    Generator() {
        std::random_device rd;
        for (auto& w : s) w = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
        // An all-zero state would only ever yield zeros, hence one set bit.
        if (!(s[0] | s[1] | s[2] | s[3])) s[0] = 1;
    }
    static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    std::uint64_t next() {
        const std::uint64_t result = rotl(s[0] + s[3], 23) + s[0];
        const std::uint64_t t = s[1] << 17;
        s[2] ^= s[0];
        s[3] ^= s[1];
        s[1] ^= s[2];
        s[0] ^= s[3];
        s[2] ^= t;
        s[3] = rotl(s[3], 45);
        return result;
    }
};

}  // namespace

std::string generate() {
    thread_local Generator gen;
    std::string out(kLength, '_');
    // The top 6 bits index the 64 characters evenly, as 0 to 63.
    for (auto& c : out) c = kAlphabet[gen.next() >> 58];
    return out;
}

}  // namespace velmora::kiln_core::id
