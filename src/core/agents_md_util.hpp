// Size limit for large file contents handed to the assistant.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace velmora::agents_md_util {

inline constexpr std::size_t kMaxBytes = 32 * 1024;

// The text, or its first 32 KiB cut at a character boundary plus a marker.
std::string clamp_bytes(std::string text);

// The nearest readable UTF-8 "AGENTS.md" in `start` or one of its parents:
// its path as text and its clamped content; none when there is none. Blocking.
std::optional<std::pair<std::string, std::string>> discover_agents_md(const std::filesystem::path& start);

}  // namespace velmora::agents_md_util
