// Size limit for large file contents handed to the assistant.
#pragma once

#include <cstddef>
#include <string>

namespace velmora::agents_md_util {

inline constexpr std::size_t kMaxBytes = 32 * 1024;

// The text, or its first 32 KiB cut at a character boundary plus a marker.
std::string clamp_bytes(std::string text);

}  // namespace velmora::agents_md_util
