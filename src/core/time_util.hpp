// Wall-clock time.
#pragma once

#include <cstdint>

namespace velmora::time_util {

// Milliseconds since the Unix epoch. A clock before the epoch is fatal.
std::int64_t now_millis();

}  // namespace velmora::time_util
