// Character classes and the full lower-case mapping of the C.UTF-8 tables,
// for keys that compare text by its letters and numbers.
#pragma once

#include <string>

namespace velmora::utf8_util {

// Letters and numbers (ASCII only when the locale is missing).
bool is_alnum(char32_t cp) noexcept;
// The full lower-case mapping of one character appended to `out`: the
// locale's simple mapping, and the one-to-many case of U+0130.
void append_full_lower(std::string& out, char32_t cp);

}  // namespace velmora::utf8_util
