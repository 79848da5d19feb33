/*
 * Reads the system clock as whole milliseconds.
 */
#include "core/time_util.hpp"

#include <chrono>

#include "core/error.hpp"

namespace velmora::time_util {

std::int64_t now_millis() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // Tested before the cast, which rounds towards zero: half a millisecond before the epoch would
    // become 0.
    if (since.count() < 0) fatal("system clock before UNIX_EPOCH");
    return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

}  // namespace velmora::time_util
