// Byte scans of UTF-8 text, eight bytes at a time: command output and chat
// histories may be large.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::utf8_util {

// Offset of the first byte at or after `from` that is not ASCII, or the size.
std::size_t ascii_end(std::string_view text, std::size_t from = 0) noexcept;

// Offset of the last `byte` before `end` (at most the size), or npos.
std::size_t rfind_byte(std::string_view text, char byte, std::size_t end) noexcept;

// The number of characters (bytes that do not continue a sequence).
std::size_t count_chars(std::string_view text) noexcept;

// `text` into `out` with A-Z lowered and every other byte as it is.
void ascii_lower_into(std::string& out, std::string_view text);

// Offset of the first place at or after `from` where `text`, with A-Z lowered,
// holds `needle` (whose own letters are lower case), or npos.
std::size_t ascii_ifind(std::string_view text, std::string_view needle, std::size_t from = 0) noexcept;

}  // namespace velmora::utf8_util
