// Text pieces shared by the writers and the readers' error messages.
#pragma once

#include <string>
#include <string_view>

namespace velmora::json::format {

// A JSON string literal: quote, backslash and control characters escaped,
// other characters as UTF-8 (invalid UTF-8 becomes U+FFFD).
void append_quoted(std::string& out, std::string_view s);
// Shortest round-trip form of a double as serde_json writes it ("1.0", "1e300").
void append_double(std::string& out, double v);
void append_float(std::string& out, float v);
bool valid_utf8(std::string_view s);
// A string as error messages show it: quoted, with Rust's debug escapes.
std::string debug_quoted(std::string_view s);

}  // namespace velmora::json::format
