// UTF-8 decoding shared by the text helpers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::utf8_util {

inline constexpr char32_t kReplacement = 0xFFFD;

// One decoded step: the code point (U+FFFD for an ill-formed sequence) and the
// number of bytes it spans. An ill-formed sequence spans its maximal subpart,
// so that replacing each step gives the Unicode standard's substitution.
struct Step {
    char32_t cp;
    std::size_t len;
    bool valid;
};

// Decodes the character starting at `pos` (which must be < text.size()).
Step decode_at(std::string_view text, std::size_t pos) noexcept;

// Offset of the first ill-formed sequence, or npos for valid UTF-8.
std::size_t first_invalid(std::string_view text) noexcept;
inline bool is_valid(std::string_view text) noexcept { return first_invalid(text) == std::string_view::npos; }

// The text with every ill-formed sequence replaced by U+FFFD.
std::string to_lossy(std::string_view bytes);

// Writes the UTF-8 form of `cp` (at most 4 bytes) at `out`; the end written.
char* encode_to(char* out, char32_t cp) noexcept;
void append(std::string& out, char32_t cp);

// Lower case of every character (the C.UTF-8 locale's tables; ASCII only
// when that locale is missing); ill-formed sequences become U+FFFD.
std::string to_lower(std::string_view text);

// The Unicode White_Space property.
bool is_white_space(char32_t cp) noexcept;

// The text without leading and trailing Unicode white space.
std::string_view trim(std::string_view text) noexcept;

}  // namespace velmora::utf8_util
