// Cleaning terminal control sequences out of text.
#pragma once

#include <string>
#include <string_view>

namespace velmora::ansi_util {

// The text without CSI and OSC sequences, other escapes and control
// characters; tab and line feed stay.
std::string strip_ansi(std::string_view text);
// Whether strip_ansi would give the text back unchanged, so it needs no copy;
// then `ascii` (if given) tells whether every byte is ASCII.
bool is_clean(std::string_view text, bool* ascii = nullptr);

}  // namespace velmora::ansi_util
