// Processor features that pick the codecs' vector paths. VELMORA_SCALAR=1 in the
// environment (or the VELMORA_SCALAR_ONLY build option) forces the portable paths,
// so that they run in tests on machines that have the vector units.
#pragma once

#include <cstdlib>
#include <cstring>

namespace velmora::rdp {

inline bool scalar_forced() {
#ifdef VELMORA_SCALAR_ONLY
    return true;
#else
    static const bool forced = [] {
        const char* v = std::getenv("VELMORA_SCALAR");
        return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
    }();
    return forced;
#endif
}

inline bool cpu_has_avx2() { return !scalar_forced() && __builtin_cpu_supports("avx2"); }

inline bool cpu_has_sse41_popcnt() {
    return !scalar_forced() && __builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("popcnt");
}

}  // namespace velmora::rdp
